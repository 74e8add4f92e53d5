#pragma once

#include "kv/module/ParamSpec.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

/// One asset slot of a module type; its index in `ModuleInfo::slots` is its slot number.
struct AssetSlot {
    std::string_view id = {};                      ///< e.g. "a"
    std::string_view name = {};                    ///< e.g. "Cab A"
    std::span<std::string_view const> kinds = {};  ///< asset kind ids the slot accepts
    std::string_view defaultPath = {};             ///< loaded when the rig names none; empty = none
};

/// How the user interface shows a reading.
enum class ReadingKind : std::uint32_t { level = 0, spectrum = 1, progress = 2, state = 3, waveform = 4 };

/// One reading a module publishes through `read`; readings lie back to back in the
/// output, in `readingSpecs` order.
struct ReadingSpec {
    std::string_view id = {};
    std::string_view name = {};
    ReadingKind kind = ReadingKind::level;
    ParamUnit unit = ParamUnit::none;
    float min = 0.0f;  ///< display range
    float max = 1.0f;
    std::uint64_t count = 1;                         ///< floats the reading occupies
    std::span<std::string_view const> choices = {};  ///< labels of a state reading's whole values
};

enum class BandShape : std::uint32_t { peak = 0, lowShelf = 1, highShelf = 2, lowCut = 3, highCut = 4 };

/// One band of a module's frequency curve, drawn by the user interface from parameters
/// of the same module. An empty id means the band lacks that control (for `enabled`:
/// the band is always on).
struct CurveBand {
    BandShape shape = BandShape::peak;
    std::string_view frequency = {};
    std::string_view gain = {};
    std::string_view q = {};
    std::string_view enabled = {};
};

/// A named command that presses one of the module's momentary parameters.
struct ModuleCommand {
    std::string_view id = {};     ///< e.g. "looper.record"
    std::string_view name = {};   ///< e.g. "Record"
    std::string_view param = {};  ///< id of the momentary parameter it presses
};

/// The constant description of a module type. Plain data that views its texts and
/// arrays and owns none of them, so it copies bytewise: a built-in module keeps them in
/// static data of its class; producers that compose a description at run time keep them
/// alive through the holder of the factory and its instances.
struct ModuleInfo {
    std::string_view id = {};  ///< dotted lower case, e.g. "core.amp.neural"
    std::uint32_t version = 1;
    std::string_view name = {};
    std::string_view category = {};
    std::span<std::string_view const> tags = {};
    std::string_view description = {};
    std::uint64_t inputChannels = 2;   ///< per input bus; 0 for instruments
    std::uint64_t outputChannels = 2;  ///< per output bus
    bool midiInput = false;
    bool midiOutput = false;
    std::uint64_t inputBuses = 1;
    std::uint64_t outputBuses = 1;
    std::string_view face = {};  ///< content path of the face description
    bool mixControl = false;     ///< the instance adds the framework "mix" parameter
    bool tailsOnBypass = false;  ///< the module rings on after bypass (delay, reverb)
    std::span<AssetSlot const> slots = {};
    std::span<ReadingSpec const> readingSpecs = {};
    std::span<CurveBand const> bands = {};
    std::string_view pack = {};  ///< id of the defining content pack; empty for built-ins
    std::span<ModuleCommand const> commandList = {};
    std::string_view heldAudio = {};  ///< label of audio the module can hand out; empty = none
    bool listed = true;               ///< offered in the user interface's module lists
};

/// The number of floats `read` fills: the sum of the readings' counts.
constexpr std::uint64_t readingSize(ModuleInfo const& info) noexcept {
    std::uint64_t total = 0;
    for (ReadingSpec const& reading : info.readingSpecs) total += reading.count;
    return total;
}

}  // namespace kv
