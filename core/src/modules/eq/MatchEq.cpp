/*
 * Applies a correction curve in third-octave bands, one gain per band, with a single amount that
 * scales the whole curve. The band centres are computed once at start-up; process then hands them
 * to the bank with a callback that turns the parameter ramps into gains.
 */
#include "kv/modules/eq/MatchEq.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kv/module/BuiltInModules.h"

namespace kv::modules {

ModuleInfo const MatchEq::info{
    .id = "core.eq.match",
    .version = 1,
    .name = "Match EQ",
    .category = "eq",
    .tags = tags,
    .description = "The curve that brings the rig's tone toward a reference recording.",
    .inputChannels = 2,
    .outputChannels = 2,
    .inputBuses = 1,
    .outputBuses = 1,
    .face = "faces/match-eq.gear.json",
    .listed = true};

namespace {

// centreHz counts bands from 1 while the array counts from 0, hence b + 1.
std::array<double, MatchEq::bandCount> const centres = [] {
    std::array<double, MatchEq::bandCount> hz{};
    for (std::size_t b = 0; b < MatchEq::bandCount; ++b) hz[b] = MatchEq::centreHz(b + 1);
    return hz;
}();

}  // namespace

double MatchEq::centreHz(std::size_t band) noexcept {
    return 1000.0 * std::exp2((static_cast<double>(band) - 16.0) / 3.0);
}

// Listed from low to high to match centres; a swapped pair would put a gain on the wrong
// frequency.
std::array<FloatParam*, MatchEq::bandCount> MatchEq::bandParams() noexcept {
    return {&params.b31,  &params.b40,  &params.b50,   &params.b63,  &params.b80,   &params.b100,
            &params.b125, &params.b160, &params.b200,  &params.b250, &params.b315,  &params.b400,
            &params.b500, &params.b630, &params.b800,  &params.b1k,  &params.b1k25, &params.b1k6,
            &params.b2k,  &params.b2k5, &params.b3k15, &params.b4k,  &params.b5k,   &params.b6k3,
            &params.b8k,  &params.b10k, &params.b12k5, &params.b16k};
}

void MatchEq::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    reset();
}

void MatchEq::reset() noexcept {
    bank.reset();
}

void MatchEq::process(ProcessContext& context) noexcept {
    std::array<FloatParam*, bandCount> const bands = bandParams();
    bank.process(context, centres, bandQ, sampleRate, params.level.ramp,
                 [this, &bands](std::array<float, bandCount>& gainsDb) {
                     // The amount scales the curve in decibels: 0.5 halves every boost and cut.
                     float const amount = params.amount.ramp.next();
                     // The amount steps once per call and is shared by all bands, so the curve
                     // keeps its shape while the amount moves.
                     for (std::size_t b = 0; b < bandCount; ++b) gainsDb[b] = bands[b]->ramp.next() * amount;
                 });
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::MatchEq)
