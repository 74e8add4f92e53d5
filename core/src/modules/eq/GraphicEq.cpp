/*
 * Boosts or cuts eight fixed bands by passing the block to a shared bank together with the band
 * centres, a common Q, the level ramp and a callback that supplies the gains. The rate goes along
 * with each call, so prepare only has to store it and clear the bank.
 */
#include "kv/modules/eq/GraphicEq.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kv/module/BuiltInModules.h"

namespace kv::modules {

ModuleInfo const GraphicEq::info{.id = "core.eq.graphic",
                                 .version = 1,
                                 .name = "Graphic EQ",
                                 .category = "eq",
                                 .tags = tags,
                                 .description = "Eight bands an octave apart, to boost or cut.",
                                 .inputChannels = 2,
                                 .outputChannels = 2,
                                 .inputBuses = 1,
                                 .outputBuses = 1,
                                 .face = "faces/graphic-eq.gear.json",
                                 .listed = true};

// The order is the link to centres: entry b sets the gain of the band at centres[b], so both lists
// must change together.
std::array<FloatParam*, GraphicEq::bandCount> GraphicEq::bandParams() noexcept {
    return {&params.band63, &params.band125, &params.band250, &params.band500,
            &params.band1k, &params.band2k,  &params.band4k,  &params.band8k};
}

void GraphicEq::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    reset();
}

void GraphicEq::reset() noexcept {
    bank.reset();
}

void GraphicEq::process(ProcessContext& context) noexcept {
    std::array<FloatParam*, bandCount> const bands = bandParams();
    bank.process(context, centres, bandQ, sampleRate, params.level.ramp,
                 [&bands](std::array<float, bandCount>& gainsDb) {
                     // Each call moves all the band ramps on by one step.
                     for (std::size_t b = 0; b < bandCount; ++b) gainsDb[b] = bands[b]->ramp.next();
                 });
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::GraphicEq)
