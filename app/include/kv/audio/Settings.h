#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kv/base/JsonFwd.h"

namespace kv::audio {

/// The sound-card setup the user chose, as the app keeps it under its setting "audio".
/// A plain value; its reader never fails. Main thread.
struct Settings {
    std::string driver;                 ///< empty, or a driver that is gone: the first driver
    std::string input;                  ///< empty lets `choose` pick one
    std::string output;                 ///< empty, or a device that is gone, lets `choose` pick one
    std::vector<int> inputChannels{0};  ///< 0-based channels of the input device, 0..255, ascending, at most 8
    double sampleRate = 0.0;            ///< Hz; 0 takes the device's own rate
    int bufferSize = 0;                 ///< frames, 0..8192; 0 is "not chosen"
    bool feedbackConfirmed = false;     ///< the built-in input cannot hear the built-in output
    std::vector<std::string> midiInputsOff;  ///< MIDI sources the user switched off

    /// All eight keys, always.
    json toJson() const;
    /// Each key on its own: a missing, wrongly typed or out-of-range value leaves its
    /// field at the default; other keys are ignored; a non-object gives the defaults.
    static Settings fromJson(json const& value);

    bool operator==(Settings const&) const = default;
};

/// Whether the MIDI source is listened to: every source is, unless switched off.
bool listensTo(Settings const& settings, std::string_view name);
/// [{"name", "enabled"}] for each source, in the given order.
json midiInputs(Settings const& settings, std::vector<std::string> const& names);

}  // namespace kv::audio
