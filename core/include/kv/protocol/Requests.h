#pragma once

#include <array>
#include <cstdint>
#include <string_view>

/// The engine protocol's fixed words: its version, the failure code and the tables of
/// request names that the bridge endpoint, the host's UI session and the app share, so
/// that a request family is claimed or refused by one list everywhere.
namespace kv::protocol {

/// What "engine.connect" must carry as "protocolVersion".
inline constexpr std::int64_t version = 36;

namespace errors {
/// The "code" of a failure that refused a pack's native code until the user agrees.
inline constexpr std::string_view nativeCode = "native-code";
}  // namespace errors

namespace requests {

inline constexpr std::array<std::string_view, 10> recorderRequests{
    "recorder.get", "recorder.record", "recorder.capture", "takes.play",   "takes.stop",
    "takes.render", "takes.rename",    "takes.remove",     "takes.reveal", "takes.import"};

inline constexpr std::array<std::string_view, 3> catcherRequests{"catcher.get", "catcher.set",
                                                                 "catcher.keep"};

inline constexpr std::array<std::string_view, 6> practiceRequests{"practice.get",     "practice.clear",
                                                                  "practice.setGoal", "practice.csv",
                                                                  "practice.ear",     "practice.earResults"};

inline constexpr std::array<std::string_view, 4> backingRequests{"backing.get", "backing.open", "backing.set",
                                                                 "backing.close"};

inline constexpr std::array<std::string_view, 5> updateRequests{"update.get", "update.check", "update.set",
                                                                "update.install", "update.dismiss"};

inline constexpr std::array<std::string_view, 3> matchRequests{"match.get", "match.analyse", "match.clear"};

inline constexpr std::array<std::string_view, 6> setlistRequests{
    "setlist.list", "setlist.save", "setlist.remove", "setlist.open", "setlist.step", "setlist.close"};

inline constexpr std::array<std::string_view, 9> presetExtraRequests{
    "modulePreset.list", "modulePreset.save", "modulePreset.open", "modulePreset.remove", "modulePreset.move",
    "bundle.export",     "bundle.import",     "preset.preload",    "preset.export"};

}  // namespace requests

}  // namespace kv::protocol
