#pragma once

#include <memory>
#include <string_view>

#include "kv/module/ModuleInstance.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::test {

// A module that does nothing; only its description matters to the preset code.
class DescribedModule final : public ModuleInstance {
public:
    explicit DescribedModule(ModuleInfo const& info) : ModuleInstance(info) { setModuleParams(ParamList()); }
    std::uint64_t latencySamples() const override { return 0; }
    double tailSeconds() const override { return 0.0; }

protected:
    void prepareModule(ProcessSpec const&) override {}
    void processModule(ProcessContext&) noexcept override {}
    void resetModule() noexcept override {}
};

// "test.one" at version 1, "test.four" at version 4 and "test.packed" (version 2) from
// pack "tones".
inline ModuleRegistry presetTestRegistry() {
    ModuleRegistry registry;
    auto add = [&](std::string_view id, std::uint32_t version, std::string_view pack) {
        ModuleInfo const info{
            .id = id, .version = version, .name = "Test", .category = "utility", .pack = pack};
        (void)registry.add(ModuleFactory(info, [info] { return std::make_unique<DescribedModule>(info); }));
    };
    add("test.one", 1, {});
    add("test.four", 4, {});
    add("test.packed", 2, "tones");
    return registry;
}

}  // namespace kv::test
