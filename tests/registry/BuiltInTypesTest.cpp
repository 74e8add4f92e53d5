// The registry's built-in types in the order the module menus and manifests list them:
// every built-in module, then every gear voice.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "kv/module/Voice.h"
#include "kv/registry/ModuleRegistry.h"

namespace {

constexpr std::string_view builtInTypes[] = {
    // Modules, by id.
    "core.amp.neural", "core.amp.tube", "core.cab.cabinet", "core.delay.delay", "core.drive.boost",
    "core.drive.distortion", "core.drive.fuzz", "core.drive.overdrive", "core.drive.treble-boost",
    "core.dynamics.compressor", "core.dynamics.gate", "core.dynamics.limiter", "core.eq.filter",
    "core.eq.graphic", "core.eq.match", "core.eq.parametric", "core.filter.envelope", "core.filter.wah",
    "core.input.feedback", "core.input.fix", "core.input.hum", "core.input.noise", "core.input.whine",
    "core.instrument.sampler", "core.instrument.strings", "core.instrument.tone", "core.modulation.chorus",
    "core.modulation.flanger", "core.modulation.phaser", "core.modulation.tremolo", "core.modulation.vibrato",
    "core.pitch.octaver", "core.pitch.shifter", "core.reverb.reverb", "core.routing.mixer",
    "core.routing.splitter", "core.utility.gain", "core.utility.looper", "core.utility.width",
    // Voices, in lineup order: pedals, then amps, then cabinets.
    "core.gear.hush", "core.gear.squish", "core.gear.lift", "core.gear.honey", "core.gear.halo",
    "core.gear.gravel", "core.gear.buzzsaw", "core.gear.wool", "core.gear.saucer", "core.gear.undertow",
    "core.gear.howl", "core.gear.gulp", "core.gear.swirl", "core.gear.orbit", "core.gear.pulse",
    "core.gear.lava", "core.gear.haze", "core.gear.spool", "core.gear.drip", "core.gear.aurora",
    "core.gear.glasshouse", "core.gear.ember", "core.gear.bellbird", "core.gear.polar", "core.gear.redcoat",
    "core.gear.ironside", "core.gear.torch", "core.gear.velvet", "core.gear.monolith", "core.gear.razor",
    "core.gear.bedrock", "core.gear.shoebox", "core.gear.porch", "core.gear.boardwalk", "core.gear.bluebell",
    "core.gear.vault", "core.gear.stack", "core.gear.wedge", "core.gear.pillar", "core.gear.fridge",
    "core.gear.barrel"};
static_assert(std::size(builtInTypes) == 39 + 41);

// Module sources join the engine over time, and a voice is registered only when its base
// module is: the types present keep this order, each once, and no voice whose base is
// present is missing, so that with every module built in the list is exactly this one.
TEST(BuiltInTypes, TheRegistryListsEveryModuleThenEveryVoiceInTheirFixedOrder) {
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    std::vector<std::string_view> ids;
    for (kv::ModuleFactory const& factory : registry.factories())
        if (factory.info.id.starts_with("core.")) ids.push_back(factory.info.id);

    std::size_t next = 0;
    for (std::string_view id : ids) {
        auto const at = std::find(std::begin(builtInTypes) + static_cast<std::ptrdiff_t>(next),
                                  std::end(builtInTypes), id);
        ASSERT_NE(at, std::end(builtInTypes))
            << "'" << id << "' is registered out of order, twice, or is not a built-in type";
        next = static_cast<std::size_t>(at - std::begin(builtInTypes)) + 1;
    }

    std::vector<std::string_view> expectedVoices;
    for (kv::Voice const& voice : kv::detail::builtInVoices())
        if (registry.find(voice.base) != nullptr) expectedVoices.push_back(voice.info.id);
    std::vector<std::string_view> voices;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(voices),
                 [](std::string_view id) { return id.starts_with("core.gear."); });
    EXPECT_EQ(voices, expectedVoices) << "a voice whose base module is registered is missing";
    EXPECT_FALSE(voices.empty());
}

}  // namespace
