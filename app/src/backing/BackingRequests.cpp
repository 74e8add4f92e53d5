/*
 * Answers the page's requests about the backing track and describes its state as JSON. A request
 * is looked up by name in a table and runs its handler, which returns either the whole state or a
 * failure text. Settings are all checked before the first is applied, and playing is applied last
 * because the player's refusal of it is reported. Visible changes raise revisionCount. A play,
 * pause or close also sets awaiting and requestedAt, which update() uses while the player catches
 * up.
 */
#include <algorithm>
#include <cmath>

#include "kv/backing/BackingTrack.h"
#include "kv/base/Decimals.h"
#include "kv/base/Json.h"
#include "kv/base/Utf8.h"
#include "kv/practice/BackingPlayer.h"
#include "kv/protocol/Reply.h"
#include "kv/protocol/Requests.h"

namespace kv::backing {

using protocol::answer;
using protocol::failure;

namespace {

// Three decimals are enough for the page: 1.23456 goes out as 1.235.
double thousandths(double x) {
    return roundTo(x, 0.001);
}

json trackJson(Decoded const& track) {
    json overview = json::array();
    for (float value : track.overview) overview.push_back(thousandths(value));
    return {{"name", validUtf8(track.name)},         {"format", track.format},
            {"sampleRate", track.sampleRate},        {"channels", track.channels},
            {"seconds", thousandths(track.seconds)}, {"overview", std::move(overview)}};
}

/// The number settings "backing.set" reads, in the order they are checked.
constexpr std::string_view numberKeys[] = {"position", "speed", "pitch", "levelDb"};
constexpr std::string_view flagKeys[] = {"playing", "follow"};

}  // namespace

// File names may be any bytes: what the page is sent is UTF-8, so every writer of it can
// write it as it is.
json BackingTrack::state() const {
    // Track, loading and error are null when there is nothing to tell. Playing is what was last
    // asked for until the player agrees, whereas telemetry reports the player's own snapshot.
    return {{"track", track ? trackJson(*track) : json(nullptr)},
            {"loading", loading ? json(validUtf8(loading->path.filename().string())) : json(nullptr)},
            {"choosing", choosing},
            {"error", error.empty() ? json(nullptr) : json(validUtf8(error))},
            {"playing", playing},
            {"loop", {{"on", loop.on}, {"start", thousandths(loop.start)}, {"end", thousandths(loop.end)}}},
            {"speed", speed},
            {"pitch", pitch},
            {"levelDb", levelDb},
            {"follow", follow}};
}

json BackingTrack::telemetry() const {
    BackingPlayer::Shown const shown = player.shown();
    // Positions are counted in frames of the loaded clip, so they are divided by the rate it was
    // decoded for: 96000 frames at 48000 are 2 seconds. Without a track that rate may be zero, and
    // the engine's rate keeps the division valid.
    double const r = trackRate > 0.0 ? trackRate : rate();
    return json::array({shown.playing ? 1 : 0, thousandths(static_cast<double>(shown.position) / r),
                        thousandths(static_cast<double>(shown.length) / r)});
}

protocol::RequestTable<BackingTrack::Handler> const& BackingTrack::requestTable() {
    // Built once, on first use, and shared by all instances, which is why each handler receives
    // the object as an argument.
    static protocol::RequestTable<Handler> const table = [] {
        protocol::RequestTable<Handler> t("the backing track");
        // Names are bound by position, so the order here must match the order in backingRequests;
        // otherwise a request would run the wrong handler.
        auto const [get, open, set, close] = protocol::requests::backingRequests;
        t.bind(get, [](BackingTrack& self, json const&) { return answer(self.state()); });
        t.bind(open, [](BackingTrack& self, json const& argument) { return self.open(argument); });
        t.bind(set, [](BackingTrack& self, json const& argument) { return self.set(argument); });
        t.bind(close, [](BackingTrack& self, json const&) { return self.close(); });
        return t;
    }();
    return table;
}

json BackingTrack::handle(std::string_view name, json const& argument) {
    Handler const* handler = requestTable().find(name);
    if (handler == nullptr) return failure(protocol::unknownRequest(name));
    return (*handler)(*this, argument);
}

// Has two forms: with "file" it starts loading that path, without it the host's file chooser is
// asked. A file that fails to load is not refused here but shows up as the error in the state.
json BackingTrack::open(json const& argument) {
    if (argument.is_object() && argument.contains("file")) {
        json const& file = argument["file"];
        if (!file.is_string() || file.get_ref<std::string const&>().empty())
            return failure("'file' must name an audio file");
        startLoading(std::filesystem::path(file.get<std::string>()), std::nullopt, false);
        return answer(state());
    }
    if (!options.chooseFile) return failure("this host cannot open files");
    // A second request while the chooser is open gets the state and opens no second chooser.
    if (choosing) return answer(state());
    // Set before the chooser is called, because a host may answer within the call; set afterwards,
    // it would stay true for good.
    choosing = true;
    ++revisionCount;
    // The answer can arrive after this object is gone. The destructor resets alive, so the
    // callback must test it before touching any member.
    std::weak_ptr<bool> const living = alive;
    options.chooseFile([living, this](std::optional<std::filesystem::path> chosenPath) {
        if (living.expired()) return;
        chosen(chosenPath);
    });
    return answer(state());
}

// No path means the user cancelled: the current track and any load under way stay as they are.
void BackingTrack::chosen(std::optional<std::filesystem::path> const& chosenPath) {
    choosing = false;
    ++revisionCount;
    if (!chosenPath) return;
    startLoading(*chosenPath, std::nullopt, false);
    if (options.fileChosen) options.fileChosen(*chosenPath);
}

json BackingTrack::set(json const& argument) {
    if (!argument.is_object()) return failure("'backing.set' needs an object of settings");
    // Checking the types first also lets the later get calls convert without throwing.
    for (std::string_view key : numberKeys) {
        auto const found = argument.find(key);
        if (found != argument.end() && !found->is_number())
            return failure("'" + std::string(key) + "' must be a number");
    }
    for (std::string_view key : flagKeys) {
        auto const found = argument.find(key);
        if (found != argument.end() && !found->is_boolean())
            return failure("'" + std::string(key) + "' must be true or false");
    }
    std::optional<Loop> newLoop;
    if (auto const found = argument.find("loop"); found != argument.end()) {
        if (!found->is_object()) return failure("'loop' must be an object: {\"on\", \"start\", \"end\"}");
        // Starts from the current loop, so a request with only "end" keeps the present start and
        // on flag.
        Loop wanted = loop;
        if (auto const on = found->find("on"); on != found->end()) {
            if (!on->is_boolean()) return failure("'loop.on' must be true or false");
            wanted.on = on->get<bool>();
        }
        for (std::string_view key : {std::string_view("start"), std::string_view("end")}) {
            auto const value = found->find(key);
            if (value == found->end()) continue;
            if (!value->is_number())
                return failure("'loop." + std::string(key) + "' must be a number of seconds");
            (key == "start" ? wanted.start : wanted.end) = value->get<double>();
        }
        double const length = track ? track->seconds : 0.0;
        // Written as a negated condition so that NaN is refused as well. The extra thousandth is
        // there because the page sees rounded times: a track of 9.9996 s is shown as 10.0, and
        // sending that back as the end must work. The line below trims it to the true length.
        // Without a track the length is 0 and no loop fits.
        if (!(wanted.start >= 0.0 && wanted.end <= length + 0.001 && wanted.end - wanted.start >= 0.05))
            return failure("the loop must lie inside the track and be at least 50 ms long");
        wanted.end = std::min(wanted.end, length);
        newLoop = wanted;
    }
    auto const position = argument.find("position");
    auto const play = argument.find("playing");
    // Refused before anything is applied, so that a refusal changes nothing.
    if (!track && (position != argument.end() || (play != argument.end() && play->get<bool>())))
        return failure("no backing track is loaded");

    // Remembers whether something changed, for the case where play is refused further down.
    bool applied = false;
    if (auto const found = argument.find("speed"); found != argument.end()) {
        // Numbers out of range are clamped, not refused: a speed of 3 becomes 1.5, and the
        // returned state shows it.
        speed = std::clamp(found->get<double>(), 0.5, 1.5);
        player.setSpeed(speed);
        applied = true;
    }
    if (auto const found = argument.find("pitch"); found != argument.end()) {
        pitch = std::clamp(found->get<double>(), -12.0, 12.0);
        player.setPitch(pitch);
        applied = true;
    }
    if (auto const found = argument.find("levelDb"); found != argument.end()) {
        levelDb = std::clamp(found->get<double>(), -60.0, 6.0);
        // The lowest level means silence, a gain of exactly 0. Above it the gain is 10^(dB/20), so
        // -20 dB gives 0.1.
        player.setGain(levelDb <= -60.0 ? 0.0f : static_cast<float>(std::pow(10.0, levelDb / 20.0)));
        applied = true;
    }
    if (auto const found = argument.find("follow"); found != argument.end()) {
        follow = found->get<bool>();
        player.setFollow(follow);
        applied = true;
    }
    if (newLoop) {
        loop = *newLoop;
        (void)sendLoop();
        applied = true;
    }
    if (position != argument.end()) {
        double const wanted = position->get<double>();
        // Track is set here, since a position without one was refused above. The result stays
        // within the track: 2.5 s at 48000 is frame 120000.
        double const p = wanted < 0.0 ? 0.0 : std::min(wanted, track->seconds);
        (void)player.seek(static_cast<std::uint64_t>(p * trackRate));
        applied = true;
    }
    if (play != argument.end()) {
        bool const on = play->get<bool>();
        if (!player.play(on)) {
            // What was applied above stays, and the page must hear of it.
            if (applied) ++revisionCount;
            return failure("the audio is not running");
        }
        playing = on;
        // The player's snapshot may still show the old state, so update() must hold back for a
        // while before it believes the snapshot over this request.
        awaiting = true;
        requestedAt = now();
    }
    ++revisionCount;
    return answer(state());
}

json BackingTrack::close() {
    // Noted before the load is dropped: if the player then refuses, the page must still hear that
    // the load has gone.
    bool const dropped = loading != nullptr;
    dropLoading();
    // The player is asked first, and on refusal the track stays, so that the state does not claim
    // an unload that was not accepted.
    if (track && !player.load(nullptr)) {
        if (dropped) ++revisionCount;
        return failure("the audio is not running");
    }
    track.reset();
    path.clear();
    error.clear();
    loop.on = false;
    playing = false;
    // The player's snapshot says playing until the unload has faded out.
    awaiting = true;
    requestedAt = now();
    ++revisionCount;
    return answer(state());
}

}  // namespace kv::backing
