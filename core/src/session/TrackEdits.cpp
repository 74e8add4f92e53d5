/*
 * Answers questions about a session's tracks and prepares changes to them. Adding, duplicating,
 * removing and moving leave the session untouched: each returns a labelled Transaction with one
 * operation on a "/tracks" path, which the caller still has to apply. Its indexes refer to the
 * session it was built from, so it should be applied before the track list changes. useInstrument
 * is the exception and writes straight into the session. Missing or mistyped members mostly fall
 * back to defaults, so the readers do not depend on validate having run.
 */
#include "kv/session/TrackEdits.h"

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/session/Session.h"

#include <algorithm>
#include <set>

namespace kv::session {

namespace {

using jsonRead::find;
using jsonRead::isText;

// Returns a reference into the session, or to a shared empty array when there is no track list.
// Callers can therefore loop or compare an index with size() without a null check.
json const& tracksOf(json const& session) {
    static json const none = json::array();
    json const* tracks = find(session, "tracks");
    return tracks != nullptr && tracks->is_array() ? *tracks : none;
}

// A missing or non-text name gives empty text, which leaves a label such as "Remove " without a
// name.
std::string trackName(json const& track) {
    json const* name = find(track, "name");
    return name != nullptr && name->is_string() ? name->get<std::string>() : std::string{};
}


std::string trackPath(std::size_t index) {
    return "/tracks/" + std::to_string(index);
}

}  // namespace

// Starts at the number of distinct ids plus one and counts up past taken names. With "track-1" and
// "track-3" it tries 3, finds it taken and returns "track-4"; the gap at 2 stays unused.
std::string freshTrackId(json const& session) {
    std::set<std::string, std::less<>> ids;
    for (auto const& track : tracksOf(session))
        if (json const* id = find(track, "id"); id != nullptr && id->is_string())
            ids.insert(id->get<std::string>());
    std::size_t number = ids.size() + 1;
    while (ids.contains("track-" + std::to_string(number))) ++number;
    return "track-" + std::to_string(number);
}

// Returns the lowest input that no audio track uses. With tracks on [0] and [1] and four inputs
// the answer is 2. When every input is used, or inputCount is 0, it falls back to 0, so the result
// may be shared.
int freeInputChannel(json const& session, std::size_t inputCount) {
    std::set<std::int64_t> used;
    for (auto const& track : tracksOf(session)) {
        if (!track.is_object() || instrumentOf(track) != nullptr) continue;
        json const* channels = find(jsonRead::object(track, "input"), "channels");
        if (channels == nullptr || !channels->is_array() || channels->empty()) {
            // A track without usable channels counts as using input 0, which is also how
            // readTrackStrip reads an empty list.
            used.insert(0);
            continue;
        }
        for (auto const& channel : *channels)
            if (channel.is_number_integer()) used.insert(channel.get<std::int64_t>());
    }
    for (std::size_t channel = 0; channel < inputCount; ++channel)
        if (!used.contains(static_cast<std::int64_t>(channel))) return static_cast<int>(channel);
    return 0;
}

// Returns a pointer into the track, valid only while that track lives unchanged. It is null unless
// the source is "instrument" and the instrument object has a text "module"; an empty text still
// counts.
json const* instrumentOf(json const& track) {
    json const* input = find(track, "input");
    if (input == nullptr || !input->is_object()) return nullptr;
    json const* source = find(*input, "source");
    if (!isText(source, "instrument")) return nullptr;  // absent counts as "audio"
    json const* instrument = find(*input, "instrument");
    if (instrument == nullptr || !instrument->is_object()) return nullptr;
    json const* module = find(*instrument, "module");
    return module != nullptr && module->is_string() ? instrument : nullptr;
}

int midiChannelOf(json const& track) {
    json const* input = find(track, "input");
    json const* channel = input != nullptr && input->is_object() ? find(*input, "midiChannel") : nullptr;
    if (channel == nullptr) return 0;
    // The limit is applied while the value is still unsigned, so a huge number ends at 16. Read as
    // signed it could turn negative and end at 0.
    if (channel->is_number_unsigned())
        return static_cast<int>(std::min<std::uint64_t>(channel->get<std::uint64_t>(), 16));
    if (channel->is_number_integer())
        return static_cast<int>(std::clamp<std::int64_t>(channel->get<std::int64_t>(), 0, 16));
    return 0;
}

// Switches every track to the given module in place. Entries of the list that are not objects are
// skipped.
void useInstrument(json& session, std::string_view moduleId) {
    if (!session.is_object()) return;
    auto const tracks = session.find("tracks");
    if (tracks == session.end() || !tracks->is_array()) return;
    for (auto& track : *tracks) {
        if (!track.is_object()) continue;
        // Indexing adds a null "input" when the track has none; the next line turns that, or any
        // other non-object, into an empty object.
        json& input = track["input"];
        if (!input.is_object()) input = json::object();
        input["source"] = "instrument";
        json const* instrument = find(input, "instrument");
        if (instrument != nullptr && instrument->is_object()) {
            // A missing or non-text "module" reads as the empty id, so it compares like one.
            json const* module = find(*instrument, "module");
            std::string_view const current = module != nullptr && module->is_string()
                                                 ? std::string_view(module->get_ref<std::string const&>())
                                                 : std::string_view();
            // The track keeps its params and assets when it already has this module. Its source
            // was set above, so an audio track with the module stored still switches over.
            if (current == moduleId) continue;
        }
        // Replaces the whole object, because the old params and assets belonged to another module.
        // The pointer and the view taken above must not be used after this.
        input["instrument"] = json{{"module", moduleId}, {"params", json::object()}};
    }
}

Transaction addTrack(json const& session, std::string const& name, int channel) {
    json track = makeTrack(freshTrackId(session), name);
    // Replaces the channel list from makeTrack and keeps it within what validateInput accepts: -1
    // becomes 0 and 99 becomes 63.
    track["input"]["channels"] = json::array({std::clamp(channel, 0, 63)});
    Transaction transaction;
    transaction.label = "Add track";
    // In a JSON Pointer, "-" means the place after the last element, so the track goes at the end.
    transaction.insert("/tracks/-", std::move(track));
    return transaction;
}

// Returns nothing for an index out of range or an entry that is not an object. An empty name keeps
// the original's name.
std::optional<Transaction> duplicateTrack(json const& session, std::size_t index, std::string const& name) {
    json const& tracks = tracksOf(session);
    if (index >= tracks.size() || !tracks[index].is_object()) return std::nullopt;
    json copy = tracks[index];
    // The copy needs an id of its own, since validate refuses a session that uses one twice.
    copy["id"] = freshTrackId(session);
    if (!name.empty()) copy["name"] = name;
    if (find(copy, "solo") != nullptr) copy["solo"] = false;  // a copy without "solo" gets none
    Transaction transaction;
    transaction.label = "Duplicate " + trackName(tracks[index]);
    // Goes right after the original. For the last of three tracks, index 2, the path is
    // "/tracks/3", the end of the list.
    transaction.insert(trackPath(index + 1), std::move(copy));
    return transaction;
}

std::optional<Transaction> removeTrack(json const& session, std::size_t index) {
    json const& tracks = tracksOf(session);
    if (index >= tracks.size()) return std::nullopt;
    Transaction transaction;
    transaction.label = "Remove " + trackName(tracks[index]);
    transaction.remove(trackPath(index));
    return transaction;
}

// Both positions must exist in the current list, so the highest target is size - 1. A move onto
// itself gives no transaction.
std::optional<Transaction> moveTrack(json const& session, std::size_t from, std::size_t to) {
    json const& tracks = tracksOf(session);
    if (from >= tracks.size() || to == from || to >= tracks.size()) return std::nullopt;
    Transaction transaction;
    transaction.label = "Move " + trackName(tracks[from]);
    transaction.move(trackPath(from), trackPath(to));
    return transaction;
}

}  // namespace kv::session
