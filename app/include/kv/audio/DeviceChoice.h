#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/audio/Settings.h"

namespace kv::audio {

/// One driver and its devices as the sound card's `scan` lists them (display names, in the
/// card's order).
struct DriverDevices {
    std::string driver;
    std::vector<std::string> inputs;   ///< devices with input channels
    std::vector<std::string> outputs;  ///< devices with output channels
    std::string defaultInput;          ///< the system's default input, or empty
    std::string defaultOutput;         ///< the system's default output, or empty

    bool operator==(DriverDevices const&) const = default;
};

/// Why the guitar input stays silent.
enum class Silence : std::int32_t {
    none = 0,
    inputMissing = 1,      ///< the saved input device is not there
    feedbackRisk = 2,      ///< built-in input and output, and no confirmation that they cannot feed back
    permissionDenied = 3,  ///< set by the app's audio side, never by `choose`
};

/// What to open: a driver, an input (empty for none) and an output.
struct Choice {
    std::string driver;
    std::string input;
    std::string output;
    Silence silence = Silence::none;

    bool operator==(Choice const&) const = default;
};

// Pure functions of names and lists; main thread (any thread would do). Every comparison
// of names is exact and case-sensitive.

/// Decides what to open from the saved settings and what the card lists now. With no
/// saved driver found, the first driver that lists an output is taken (a Linux machine
/// compiles in JACK, PulseAudio and ALSA, and a stopped JACK server lists nothing).
Choice choose(std::optional<Settings> const& saved, std::vector<DriverDevices> const& drivers);

/// Whether the device looks like the computer's own microphone or speakers (searched in
/// its parenthesised part when it has one). ALSA's onboard "HDA Intel" cards count.
bool looksBuiltIn(std::string_view name);
/// Whether two device names are one piece of hardware: equal names, or equal
/// parenthesised parts.
bool sameHardware(std::string_view a, std::string_view b);
/// Whether input and output run on clocks of their own, so that the stream will click now
/// and then. Never under ASIO or JACK, which clock every device together.
bool separateClocks(std::string_view driver, std::string_view input, std::string_view output);
/// "none", "inputMissing", "feedbackRisk" or "permissionDenied"; "none" for any other value.
std::string_view silenceName(Silence silence);

}  // namespace kv::audio
