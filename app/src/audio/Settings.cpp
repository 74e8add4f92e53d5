/*
 * Converts the audio settings to JSON and back, and tells which MIDI inputs are heard. Reading
 * treats each member separately: one that is missing or of the wrong type leaves its field at the
 * default, so a damaged file loses just the damaged parts. MIDI inputs are stored as the names
 * switched off, so a device that was never listed is on.
 */
#include "kv/audio/Settings.h"

#include <algorithm>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"

namespace kv::audio {

namespace {
constexpr std::size_t mostInputChannels = 8;
}  // namespace

// The keys must stay the same as those fromJson looks up, or a saved setting silently returns to
// its default.
json Settings::toJson() const {
    return json{{"driver", driver},
                {"input", input},
                {"output", output},
                {"inputChannels", inputChannels},
                {"sampleRate", sampleRate},
                {"bufferSize", bufferSize},
                {"feedbackConfirmed", feedbackConfirmed},
                {"midiInputsOff", midiInputsOff}};
}

Settings Settings::fromJson(json const& value) {
    Settings settings;
    if (!value.is_object()) return settings;
    for (auto [key, field] : {std::pair{"driver", &settings.driver}, std::pair{"input", &settings.input},
                              std::pair{"output", &settings.output}}) {
        json const* member = jsonRead::find(value, key);
        if (member != nullptr && member->is_string()) *field = member->get<std::string>();
    }
    std::vector<int> channels;
    for (json const& element : jsonRead::array(value, "inputChannels")) {
        // The limit counts accepted channels, so invalid or repeated entries do not use up a
        // place.
        if (channels.size() == mostInputChannels) break;
        // Integers only, and checked before any conversion: a file may hold 1e300.
        if (!jsonRead::isWholeIn(element, 0, 255)) continue;
        int const channel = element.get<int>();
        if (std::find(channels.begin(), channels.end(), channel) == channels.end()) channels.push_back(channel);
    }
    // A list with no valid entry keeps the default channels instead of leaving none. Otherwise [3,
    // 1, 1] is stored as 1, 3.
    if (!channels.empty()) {
        std::sort(channels.begin(), channels.end());
        settings.inputChannels = std::move(channels);
    }
    if (json const* rate = jsonRead::find(value, "sampleRate"); rate != nullptr && rate->is_number()) {
        double const hz = rate->get<double>();
        // Zero is allowed; a negative rate leaves the default.
        if (hz >= 0.0) settings.sampleRate = hz;
    }
    if (json const* size = jsonRead::find(value, "bufferSize"); size != nullptr && jsonRead::isWholeIn(*size, 0, 8192))
        settings.bufferSize = size->get<int>();
    if (json const* confirmed = jsonRead::find(value, "feedbackConfirmed"); confirmed != nullptr && confirmed->is_boolean())
        settings.feedbackConfirmed = confirmed->get<bool>();
    for (json const& element : jsonRead::array(value, "midiInputsOff")) {
        if (!element.is_string()) continue;
        // Borrows the string without copying. get_ref throws on another type, so the is_string
        // check must come first.
        auto const& name = element.get_ref<std::string const&>();
        if (name.empty()) continue;
        if (std::find(settings.midiInputsOff.begin(), settings.midiInputsOff.end(), name) == settings.midiInputsOff.end())
            settings.midiInputsOff.push_back(name);
    }
    return settings;
}

// The comparison is exact, so a device whose name changes is heard again.
bool listensTo(Settings const& settings, std::string_view name) {
    return std::find(settings.midiInputsOff.begin(), settings.midiInputsOff.end(), name) == settings.midiInputsOff.end();
}

json midiInputs(Settings const& settings, std::vector<std::string> const& names) {
    json list = json::array();
    for (std::string const& name : names) list.push_back(json{{"name", name}, {"enabled", listensTo(settings, name)}});
    return list;
}

}  // namespace kv::audio
