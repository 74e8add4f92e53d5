/*
 * Supplies the modules the module preset tests run on. They make no sound: what matters is their
 * parameters, slots and versions, chosen so that each rule for reading values has something to act
 * on. ParamsModule turns a struct of parameters into a module, paramsFactory wraps it for a
 * registry, and modulePresetTestRegistry returns a registry with three such modules.
 */
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "kv/module/ModuleInstance.h"
#include "kv/module/Param.h"
#include "kv/module/ParamList.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::test {

// Four names give the 'shape' choice its range of 0 to 3, which the texts expected in
// SettleTest.cpp repeat.
inline constexpr std::array<std::string_view, 4> toneShapes{"Sine", "Square", "Saw", "Noise"};
inline constexpr std::array<std::string_view, 1> toneSlotKinds{"ir"};
inline constexpr std::array<AssetSlot, 1> toneSlots{
    AssetSlot{.id = "ir", .name = "Response", .kinds = toneSlotKinds}};

// One parameter of every kind and range the module preset code treats apart.
struct ToneParams {
    FloatParam gain{{.id = "gain", .name = "Gain", .max = 10, .defaultValue = 5}};
    IntParam voices{{.id = "voices", .name = "Voices", .min = 1, .max = 8, .defaultValue = 1}};
    // The range reaches below zero so that rounding of negative halves can be tested.
    IntParam pitch{{.id = "pitch", .name = "Pitch", .min = -12, .max = 12}};
    BoolParam bright{{.id = "bright", .name = "Bright"}};
    ChoiceParam shape{{.id = "shape", .name = "Shape", .choices = toneShapes}};
    // Momentary, so capture and settle both leave it out.
    TriggerParam tap{{.id = "tap", .name = "Tap"}};
    // 0.1f is not the double 0.1. A bound or default that is merely widened would show up in notes
    // and saved values as 0.10000000149.
    FloatParam fine{{.id = "fine", .name = "Fine", .min = 0.1f, .max = 1, .defaultValue = 0.1f}};
    // Wide enough to hold values on both sides of 1e15, where whole numbers stop being stored as
    // integers.
    FloatParam span{{.id = "span", .name = "Span", .min = -1e16f, .max = 1e16f}};
};

struct GainOnlyParams {
    FloatParam gain{{.id = "gain", .name = "Gain", .max = 10, .defaultValue = 5}};
};

// A module that does nothing; only its description and parameters matter here.
template <typename Params>
class ParamsModule final : public ModuleInstance {
public:
    // The list is handed over in the body because `params` is constructed only after the base
    // class; in the base initializer it would not exist yet.
    explicit ParamsModule(ModuleInfo const& info) : ModuleInstance(info) {
        setModuleParams(ParamList(params));
    }
    std::uint64_t latencySamples() const override { return 0; }
    double tailSeconds() const override { return 0.0; }

    Params params;

protected:
    void prepareModule(ProcessSpec const&) override {}
    void processModule(ProcessContext&) noexcept override {}
    void resetModule() noexcept override {}
};

// The lambda holds its own copy of the info, so the factory may outlive the argument.
template <typename Params>
ModuleFactory paramsFactory(ModuleInfo const& info) {
    return ModuleFactory(info, [info] { return std::make_unique<ParamsModule<Params>>(info); });
}

inline ModuleInfo const toneInfo{.id = "test.tone",
                                 .version = 3,
                                 .name = "Tone",
                                 .category = "utility",
                                 .mixControl = true,
                                 .slots = toneSlots};
inline ModuleInfo const levelInfo{
    .id = "test.level", .name = "Level", .category = "utility", .mixControl = true};
inline ModuleInfo const plainInfo{.id = "test.plain", .name = "Plain", .category = "utility"};

// "test.tone" (version 3, every kind, a mix control, the slot "ir"), "test.level" (gain
// and mix) and "test.plain" (gain only).
inline ModuleRegistry modulePresetTestRegistry() {
    // Results of add are dropped here; a test that relies on all three modules should check the
    // count, as ModulePresetTest.cpp does.
    ModuleRegistry registry;
    (void)registry.add(paramsFactory<ToneParams>(toneInfo));
    (void)registry.add(paramsFactory<GainOnlyParams>(levelInfo));
    (void)registry.add(paramsFactory<GainOnlyParams>(plainInfo));
    return registry;
}

}  // namespace kv::test
