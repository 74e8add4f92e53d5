#pragma once

#include <array>
#include <string_view>

/// The names of the events the page is sent, by who sends them: the one list the emitters
/// and the page's generated request file both read.
namespace kv::protocol::events {

inline constexpr std::string_view sessionPatch = "session.patch";
inline constexpr std::string_view problems = "engine.problems";
inline constexpr std::string_view hello = "engine.hello";
inline constexpr std::string_view packsChanged = "packs.changed";
inline constexpr std::string_view presetsChanged = "presets.changed";
inline constexpr std::string_view setlistsChanged = "setlists.changed";
inline constexpr std::string_view modulePresetsChanged = "modulePresets.changed";
inline constexpr std::string_view setlistChanged = "setlist.changed";
inline constexpr std::string_view telemetryFrame = "telemetry.frame";

inline constexpr std::string_view matchChanged = "match.changed";

inline constexpr std::string_view audioChanged = "audio.changed";
inline constexpr std::string_view calibrationChanged = "calibration.changed";
inline constexpr std::string_view recorderChanged = "recorder.changed";
inline constexpr std::string_view catcherChanged = "catcher.changed";
inline constexpr std::string_view practiceChanged = "practice.changed";
inline constexpr std::string_view backingChanged = "backing.changed";
inline constexpr std::string_view updateChanged = "update.changed";
inline constexpr std::string_view menuCommand = "menu.command";

/// Sent by the bridge endpoint.
inline constexpr std::array engineEvents{sessionPatch,         problems,       hello,
                                         packsChanged,         presetsChanged, setlistsChanged,
                                         modulePresetsChanged, setlistChanged, telemetryFrame};
/// Sent by the host's page session.
inline constexpr std::array sessionEvents{matchChanged};
/// Sent by the standalone app.
inline constexpr std::array appEvents{audioChanged,    calibrationChanged, recorderChanged, catcherChanged,
                                      practiceChanged, backingChanged,     updateChanged,   menuCommand};

}  // namespace kv::protocol::events
