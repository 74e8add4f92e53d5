#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "RealTime.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/DenormalGuard.h"
#include "kv/base/Transport.h"
#include "kv/drums/DrumKit.h"
#include "kv/practice/BackingPlayer.h"
#include "kv/practice/GrainSearch.h"
#include "kv/practice/Tuner.h"

namespace {

constexpr double practiceRate = 48000.0;

/// Hits every drum twice, so that both voices of each sound (the earlier one releasing).
void hitAll(kv::drums::DrumKit& kit) {
    for (int round = 0; round < 2; ++round)
        for (std::size_t lane = 0; lane < kv::drums::drumCount; ++lane)
            kit.hit(static_cast<kv::drums::Drum>(lane), 0.9f);
}

/// The drum kit with all 22 voices sounding, in blocks of `range(0)` frames. Every drum is
/// hit again every 640 frames, before a released voice can fade out, so the hits' set-up
/// is timed too.
void drumKitFull(benchmark::State& state) {
    auto const blockFrames = static_cast<std::uint64_t>(state.range(0));
    kv::drums::DrumKit kit;
    kit.prepare(practiceRate);
    kit.setKit(1);
    kv::AudioBuffer out(2, blockFrames);
    std::array<float, 5> const levels{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    kv::DenormalGuard denormals;
    std::uint64_t frames = 0;
    std::uint64_t active = 0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        if (frames % 640 < blockFrames) hitAll(kit);
        kit.render(out.block(), 0, blockFrames, 0.5f, levels);
        benchmark::DoNotOptimize(out.channel(0)[0]);
        frames += blockFrames;
        state.PauseTiming();
        for (std::size_t lane = 0; lane < kv::drums::drumCount; ++lane)
            for (std::size_t v = 0; v < 2; ++v)
                active += kit.voice(static_cast<kv::drums::Drum>(lane), v).active;
        ++blocks;
        for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(out.channel(c), blockFrames, 0.0f);
        state.ResumeTiming();
    }
    kv::bench::reportRealTime(state, blockFrames, practiceRate);
    state.counters["voices"] = blocks > 0 ? static_cast<double>(active) / static_cast<double>(blocks) : 0.0;
}

}  // namespace

BENCHMARK(drumKitFull)->Name("Practice/DrumKitFull")->Arg(64)->Arg(512);

namespace {

constexpr double backingSpeed = 0.8;
constexpr double backingSemitones = 3.0;

/// Twenty seconds of a busy stereo backing: a chord of six partials with slow vibrato and
/// a little noise, so the grain search has real work.
std::unique_ptr<kv::BackingClip> busyClip() {
    auto const frames = static_cast<std::uint64_t>(20 * practiceRate);
    auto clip = std::make_unique<kv::BackingClip>();
    clip->audio.setSize(2, frames);
    std::uint32_t seed = 7;
    double const partials[] = {110.0, 164.8, 220.0, 277.2, 329.6, 440.0};
    for (std::uint64_t t = 0; t < frames; ++t) {
        double const seconds = static_cast<double>(t) / practiceRate;
        double x = 0.0;
        for (double const hz : partials)
            x += 0.08 * std::sin(2.0 * std::numbers::pi * hz * seconds + 0.003 * hz * std::sin(5.0 * seconds));
        seed = seed * 1664525u + 1013904223u;
        double const noise = (static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * 0.01;
        clip->audio.channel(0)[t] = static_cast<float>(x + noise);
        clip->audio.channel(1)[t] = static_cast<float>(0.9 * x - noise);
    }
    clip->mixDown();
    return clip;
}

/// A player at 48 kHz stretching the busy clip at speed 0.8 and +3 semitones, looping
/// over all of it, already playing.
std::unique_ptr<kv::BackingPlayer> stretchingPlayer() {
    auto player = std::make_unique<kv::BackingPlayer>();
    player->prepare(practiceRate);
    player->setSpeed(backingSpeed);
    player->setPitch(backingSemitones);
    auto clip = busyClip();
    std::uint64_t const frames = clip->audio.frameCount();
    player->load(std::move(clip));
    player->setLoop({.on = true, .start = 0, .end = frames});
    player->play(true);
    kv::AudioBuffer out(2, 64);
    player->process(out.block(), kv::Transport{}, nullptr);
    return player;
}

/// One hop of a stretching voice: the grain search and the grain it lays.
void backingHop(benchmark::State& state) {
    auto const player = stretchingPlayer();
    kv::BackingPlayer::Voice& voice = player->voiceAt(0);
    double const ratio = std::exp2(backingSemitones / 12.0);
    auto const grain = static_cast<double>(player->grainFrames());
    double const end = 19.0 * practiceRate;
    kv::DenormalGuard denormals;
    for (auto _ : state) {
        double const start = player->bestStart(voice, ratio);
        player->addGrain(voice, start, ratio, 0);
        voice.lastStart = start;
        voice.lastRatio = ratio;
        voice.nextStart += grain * backingSpeed;
        if (voice.nextStart > end) voice.nextStart = voice.lastStart = practiceRate;
        benchmark::DoNotOptimize(voice.left[0]);
    }
    state.counters["us per hop"] = benchmark::Counter(1e-6 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// The grain search alone, on each instruction set.
void grainSearch(benchmark::State& state) {
    auto const instructions = static_cast<kv::GrainSearch::Instructions>(state.range(0));
    auto const clip = busyClip();
    kv::GrainSearch search;
    search.prepare(1200, 576, instructions);
    double const ratio = std::exp2(backingSemitones / 12.0);
    double next = practiceRate;
    double last = next - 960.0;
    for (auto _ : state) {
        double const start = search.find(clip->mono, last, ratio, next, ratio);
        benchmark::DoNotOptimize(start);
        last = start;
        next += 960.0;
        if (next > 19.0 * practiceRate) last = (next = practiceRate) - 960.0;
    }
    state.SetLabel(instructions == kv::GrainSearch::Instructions::literal ? "literal"
                   : search.usesAvx2()                                   ? "avx2"
                                                                         : "sse2");
}

/// One stretching voice in blocks of `range(0)` frames (its hops included on average).
void backingStretch(benchmark::State& state) {
    auto const blockFrames = static_cast<std::uint64_t>(state.range(0));
    auto const player = stretchingPlayer();
    kv::AudioBuffer out(2, blockFrames);
    kv::DenormalGuard denormals;
    for (auto _ : state) {
        player->process(out.block(), kv::Transport{}, nullptr);
        benchmark::DoNotOptimize(out.channel(0)[0]);
    }
    kv::bench::reportRealTime(state, blockFrames, practiceRate);
}

/// One tuner reading at 48 kHz: filter, decimate, correlate, steady.
void tunerListen(benchmark::State& state) {
    kv::Tuner tuner(practiceRate);
    std::vector<float> note(tuner.historyLength());
    for (std::size_t t = 0; t < note.size(); ++t)
        for (int h = 1; h <= 8; ++h)
            note[t] += static_cast<float>(0.3 / h * std::sin(2.0 * std::numbers::pi * 82.4069 * h *
                                                             static_cast<double>(t) / practiceRate));
    for (auto _ : state) benchmark::DoNotOptimize(tuner.listen(note));
    state.counters["us per listen"] = benchmark::Counter(1e-6 * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(backingHop)->Name("Practice/BackingHop/48000");
BENCHMARK(grainSearch)
    ->Name("Practice/GrainSearch")
    ->Arg(static_cast<int>(kv::GrainSearch::Instructions::literal))
    ->Arg(static_cast<int>(kv::GrainSearch::Instructions::sse2))
    ->Arg(static_cast<int>(kv::GrainSearch::Instructions::automatic));
BENCHMARK(backingStretch)->Name("Practice/BackingStretch")->Arg(64)->Arg(256);
BENCHMARK(tunerListen)->Name("Practice/TunerListen/48000");
