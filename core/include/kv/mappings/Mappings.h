#pragma once

#include "kv/automation/Automation.h"
#include "kv/base/JsonFwd.h"
#include "kv/base/MidiEvent.h"
#include "kv/document/Operation.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
struct ParamSpec;
}

/// The session's "mappings" section: each mapping ties one MIDI source (a control
/// change, a note or a program change) to one target (a parameter, a macro, a scene, a
/// preset, a command or a setlist step) and says how the incoming value becomes the
/// target's value. Also the pure helpers of MIDI learn.
///
/// No state. `respond` runs on the audio thread (typed records only: no allocation, no
/// locks, no JSON); everything else runs on the main thread and never throws on
/// malformed JSON.
namespace kv::mappings {

inline constexpr std::size_t maxMappings = 128;

enum class SourceType : std::uint8_t { cc = 0, note = 1, program = 2 };
enum class TargetType : std::uint8_t {
    param = 0,
    macro = 1,
    scene = 2,
    preset = 3,
    command = 4,
    setlist = 5
};
enum class Mode : std::uint8_t { absolute = 0, toggle = 1, momentary = 2, relative = 3 };

/// JSON names, indexed by the enumerations' values.
inline constexpr std::array<std::string_view, 3> sourceNames{"cc", "note", "program"};
inline constexpr std::array<std::string_view, 6> targetNames{"param",  "macro",   "scene",
                                                             "preset", "command", "setlist"};
inline constexpr std::array<std::string_view, 4> modeNames{"absolute", "toggle", "momentary", "relative"};
/// The commands a mapping may trigger; matching is exact and case-sensitive.
inline constexpr std::array<std::string_view, 10> commands{
    "catcher.keep", "trainer.start", "trainer.stop", "trainer.toggle", "looper.record",
    "looper.play",  "looper.stop",   "looper.undo",  "looper.redo",    "looper.clear"};

/// Step values of scene and setlist targets besides the indexes 0..1023.
inline constexpr std::int32_t nextStep = -1;
inline constexpr std::int32_t previousStep = -2;

struct Source {
    SourceType type = SourceType::cc;
    std::int32_t channel = 0;  ///< 1..16, or 0 for any channel
    std::int32_t number = 0;   ///< 0..127: the controller, note or program

    friend bool operator==(Source const&, Source const&) = default;
};

/// How an input becomes the target's value; values are on the normalised 0..1 scale.
struct Shape {
    Mode mode = Mode::absolute;
    float min = 0.0f, max = 1.0f;  ///< 0..1 each; min above max reverses the range
    float curve = 0.0f;            ///< -1..1
    bool invert = false;
};

/// One MIDI input as a mapping sees it.
struct Input {
    std::int32_t value = 0;  ///< 0..127; 127 or 0 for notes and program changes
    bool controller = false;
    bool program = false;
};

/// One valid mapping read from the session. Fields its target type does not use are
/// empty or 0.
struct Mapping {
    std::uint64_t position = 0;  ///< index in the session's "mappings" array
    Source source;
    TargetType type = TargetType::param;
    automation::Target target;  ///< track for every type; node and param for param targets
    std::int32_t macro = 0;
    std::int32_t step = 0;  ///< scene or setlist step: an index, nextStep or previousStep
    std::string path;       ///< preset path
    std::string command;
    Shape shape;
};

/// The first complaint about a "mappings" value, or nothing when it is valid.
std::optional<std::string> validate(json const& section);
/// The first complaint about one target object, or nothing.
std::optional<std::string> validateTarget(json const& target);

/// The session's valid mappings in array order; invalid ones are left out silently.
std::vector<Mapping> listOf(json const& session);

/// The target's new value for one input, or nothing when the input changes nothing.
/// `pressed` and `released` tell a button's edges; `current` is the target's present
/// value on the 0..1 scale.
std::optional<float> respond(Shape const& shape, Input input, bool pressed, bool released,
                             float current) noexcept;

/// The source a mapping gets when `event` is learnt for `target`, or nothing when it
/// cannot be learnt for it (note offs, program changes for parameters and macros...).
std::optional<Source> learnable(MidiEvent const& event, json const& target);

/// The mode a learnt mapping gets: toggle for a node's "bypass" and for toggle
/// parameters, momentary for buttons, else absolute. `spec` is the live target
/// parameter's description when the caller found it, else null.
Mode defaultMode(json const& target, ParamSpec const* spec);

/// The mapping object that learning stores.
json makeMapping(Source const& source, json const& target, Mode mode);

std::string_view nameOf(Mode mode) noexcept;

/// The operations that store a learnt mapping at the end of the list, replacing every
/// mapping of exactly the same target.
std::vector<Operation> learnOperations(json const& session, json const& mapping);

}  // namespace kv::mappings
