#pragma once

// Checks that several module tests share, built on the shared rig: the steady gain for a
// sine, output independent of the block size, a reset that starts from the current
// curve, a band redesign that touches one band, and survival of any transport.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "Measures.h"
#include "ModuleRig.h"
#include "Signals.h"

namespace kv::test {

/// The steady-state gain in dB of a prepared rig for a sine at `hz`: one second of a unit
/// sine on every input channel, measured over its second half on channel `channel`.
template <typename T>
double sineGainDb(ModuleRig<T>& rig, double hz, std::uint64_t channel = 0) {
    auto const frames = static_cast<std::uint64_t>(rig.spec.sampleRate);
    Channels const out =
        rig.render(onChannels(sine(hz, rig.spec.sampleRate, frames), rig.spec.inputChannels));
    return toDb(sineAmplitude(out[channel], frames / 2));
}

/// Renders `input` through fresh rigs in blocks of 1, 7, 64 and 512 frames (after
/// `setup(rig)` and prepare) and expects the same output bit for bit: a module's state
/// runs on from block to block, and only parameter changes wait for a block start.
template <typename T, typename Setup>
void expectSameOutputForAnyBlockSize(Setup&& setup, Channels const& input, double rate = 48000.0) {
    Channels reference;
    for (std::uint64_t const block : {512u, 64u, 7u, 1u}) {
        ModuleRig<T> rig(rate, 512, input.size(), 2);
        setup(rig);
        rig.prepare();
        Channels const out = rig.render(input, block);
        if (reference.empty())
            reference = out;
        else
            EXPECT_EQ(out, reference) << "blocks of " << block << " frames";
    }
}

/// The first frame after a reset starts from the current coefficients, not from a glide
/// out of old ones: a running module given `settings`, let settle and reset answers an
/// impulse exactly as a fresh one prepared with them.
template <typename T, typename Settings>
void expectResetStartsFromTheCurrentCurve(Settings&& settings) {
    std::vector<float> const click = impulse(256);
    ModuleRig<T> fresh;
    settings(fresh);
    fresh.prepare();
    Channels const expected = fresh.render(onChannels(click));

    ModuleRig<T> moved;
    moved.prepare();
    moved.render(onChannels(noise(960)));
    settings(moved);
    moved.render(onChannels(noise(4800)));  // past any parameter smoothing
    moved.instance.reset();
    EXPECT_EQ(moved.render(onChannels(click)), expected);
}

/// For the fixed-band EQs (graphic and match): after `settled` bands have settled, moving
/// band number `moved` (0-based, id `movedId`) redesigns that band alone. A redesign starts
/// a 16-frame coefficient glide even when nothing changes, so the glides show which bands
/// were designed: one frame after the design point only the moved band's has 15 to go.
template <typename T>
void expectOnlyTheMovedBandRedesigned(std::vector<std::pair<std::string_view, float>> const& settled,
                                      std::string_view movedId, std::size_t moved) {
    ModuleRig<T> rig(48000.0, 16);
    for (auto const& [id, value] : settled) rig.set(id, value);
    rig.prepare();
    rig.render(onChannels(noise(480)), 16);  // 30 design points: settled
    rig.set(movedId, 6.0f);
    rig.render(onChannels(noise(1)), 16);  // one frame: a design pass, then one step of glide
    for (std::size_t b = 0; b < T::bandCount; ++b) {
        SCOPED_TRACE(testing::Message() << "band " << b);
        for (std::uint64_t channel = 0; channel < 2; ++channel)
            EXPECT_EQ(rig.module().sections().section(channel, b).remaining, b == moved ? 15u : 0u);
    }
}

/// Transports a host may send, sane or not: no tempo, absurd tempos, zero and wrapped
/// negative denominators, negative and non-finite positions.
inline std::vector<Transport> oddTransports() {
    double const inf = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Transport> list;
    for (double tempo : {120.0, 0.0, -60.0, 1e-320, 1e9, 1.7e308, inf, nan})
        for (double beats : {-7.25, 0.0, 1e300, nan})
            for (std::uint32_t denominator : {4u, 0u, 0xFFFFFFFCu})
                list.push_back(Transport{.tempoBpm = tempo,
                                         .numerator = 7,
                                         .denominator = denominator,
                                         .beatPosition = beats,
                                         .samplePosition = -1000,
                                         .playing = true});
    return list;
}

/// Runs a loud sine through a module under every odd transport and every synced choice;
/// fails when any output sample is not finite.
template <typename T>
void expectFiniteForEveryTransport() {
    ModuleRig<T> rig(48000.0, 64);
    std::vector<float> const tone = sine(220.0, 48000.0, 256, 2.0);
    for (float sync : {0.0f, 1.0f, 3.0f, 8.0f, 9.0f}) {
        rig.set("sync", sync);
        for (Transport const& transport : oddTransports()) {
            Channels const out = rig.renderEach(tone, 0, transport);
            ASSERT_TRUE(allFinite(out)) << "sync " << sync << ", tempo " << transport.tempoBpm << ", beats "
                                        << transport.beatPosition << ", denominator " << transport.denominator;
        }
    }
}

}  // namespace kv::test
