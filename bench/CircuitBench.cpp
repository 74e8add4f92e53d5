// The circuit models and the plucked string at 48 kHz, one sample at a time in blocks of
// 256 frames. The drive pedals run their circuits oversampled (x4 to x8), so a stage's
// share of one core in a pedal is its oversampling factor over its x realtime.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "RealTime.h"
#include "Signals.h"
#include "kv/dsp/PluckedString.h"
#include "kv/dsp/ToneStack.h"
#include "kv/dsp/TriodeStage.h"
#include "kv/dsp/circuit/DiodeFeedback.h"
#include "kv/dsp/circuit/DiodeShunt.h"
#include "kv/dsp/circuit/OpAmpNonInverting.h"
#include "kv/dsp/circuit/TransistorStage.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/amp/TubeAmp.h"

namespace {

using kv::bench::rate;
constexpr std::size_t blockFrames = 256;

/// A guitar-like test signal: two detuned partials, peak `amplitude`.
std::vector<double> testSignal(double amplitude) {
    std::vector<double> x(blockFrames * 64);
    for (std::size_t i = 0; i < x.size(); ++i) {
        double const t = static_cast<double>(i) / rate;
        x[i] = amplitude * (0.6 * std::sin(2 * std::numbers::pi * 196.0 * t) +
                            0.4 * std::sin(2 * std::numbers::pi * 1175.0 * t));
    }
    return x;
}

/// Runs process over the signal block by block.
template <typename Process>
void runBlocks(benchmark::State& state, std::vector<double> const& signal, Process&& process) {
    std::size_t offset = 0;
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < blockFrames; ++i) sum += process(signal[offset + i]);
        benchmark::DoNotOptimize(sum);
        offset = (offset + blockFrames) % signal.size();
    }
    kv::bench::reportRealTime(state, blockFrames, rate);
}

constexpr kv::dsp::ToneStackParts toneStackParts{250e3, 1e6, 25e3, 56e3, 250e-12, 22e-9, 22e-9};

void toneStack(benchmark::State& state) {
    kv::dsp::ToneStackFilter filter;
    filter.setCoefficients(kv::dsp::designToneStack(toneStackParts, {0.6, 0.4, 0.7}, rate));
    runBlocks(state, testSignal(1.0), [&](double x) { return filter.process(x); });
}
BENCHMARK(toneStack)->Name("Circuit/ToneStack");

// The tube amp redesigns the stack on the audio thread whenever a tone knob moves.
void toneStackDesign(benchmark::State& state) {
    double knob = 0.0;
    for (auto _ : state) {
        knob = knob > 1.0 ? 0.0 : knob + 0.001;
        benchmark::DoNotOptimize(kv::dsp::designToneStack(toneStackParts, {knob, 0.5, 1.0 - knob}, rate));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(toneStackDesign)->Name("Circuit/ToneStackDesign");

// range(0): peak input in millivolts: 100 mV plays clean, 8 V drives the grid hard (half
// steps and grid current).
void triodeStage(benchmark::State& state) {
    kv::dsp::TriodeStage stage;
    stage.prepare(rate, kv::dsp::TriodeStageParts{}, kv::dsp::standardPreampLine());
    runBlocks(state, testSignal(static_cast<double>(state.range(0)) / 1000.0),
              [&](double x) { return stage.process(x); });
}
BENCHMARK(triodeStage)->Name("Circuit/TriodeStage")->Arg(100)->Arg(8000);

// The control thread's cost of one stage's table of step solutions (a tube amp builds two
// per distinct stage the first time it is prepared at a rate): items are tables.
void triodeStepTableBuild(benchmark::State& state) {
    auto const& line = kv::dsp::standardPreampLine();
    for (auto _ : state) benchmark::DoNotOptimize(kv::dsp::TriodeStepTable(line, 21736.0, 0.118, -1.3));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(triodeStepTableBuild)->Name("Circuit/TriodeStepTableBuild")->Unit(benchmark::kMillisecond);

// A fresh tube amp's prepare at 48 kHz with 512-frame blocks, as a rig rebuild makes one.
// Argument 1 asks for a rate no amp was prepared at before (a hair off 48 kHz each time),
// so the twelve voicings' stages are built as every prepare built them before they were
// shared; argument 0 is a rate other amps already hold.
void tubeAmpPrepare(benchmark::State& state) {
    bool const unseenRate = state.range(0) != 0;
    double offset = 0.0;
    for (auto _ : state) {
        kv::ModuleInstanceOf<kv::modules::TubeAmp> amp;
        if (unseenRate) offset += 1e-6;
        amp.prepare(kv::ProcessSpec{48000.0 + offset, 512, 1, 1});
        benchmark::DoNotOptimize(&amp);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(tubeAmpPrepare)->Name("Circuit/TubeAmpPrepare")->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void diodeFeedback(benchmark::State& state) {
    kv::dsp::circuit::DiodeFeedback network;
    network.prepare(rate, 51e-12, kv::dsp::circuit::silicon, kv::dsp::circuit::shipping);
    network.setResistance(300e3);
    runBlocks(state, testSignal(1e-5), [&](double x) { return network.process(x); });  // amperes
}
BENCHMARK(diodeFeedback)->Name("Circuit/DiodeFeedback");

// The same network fed a block at a time, as the overdrive feeds it.
void diodeFeedbackRun(benchmark::State& state) {
    kv::dsp::circuit::DiodeFeedback network;
    network.prepare(rate, 51e-12, kv::dsp::circuit::silicon, kv::dsp::circuit::shipping);
    network.setResistance(300e3);
    std::vector<double> const signal = testSignal(1e-5);  // amperes
    std::vector<double> run(blockFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(offset), blockFrames, run.begin());
        network.process(run.data(), blockFrames);
        benchmark::DoNotOptimize(run.data());
        offset = (offset + blockFrames) % signal.size();
    }
    kv::bench::reportRealTime(state, blockFrames, rate);
}
BENCHMARK(diodeFeedbackRun)->Name("Circuit/DiodeFeedbackRun");

void diodeShunt(benchmark::State& state) {
    kv::dsp::circuit::DiodeShunt shunt;
    shunt.prepare(2.2e3, kv::dsp::circuit::silicon, kv::dsp::circuit::shipping, 1, 2);
    runBlocks(state, testSignal(3.0), [&](double x) { return shunt.process(x); });
}
BENCHMARK(diodeShunt)->Name("Circuit/DiodeShunt");

void opAmpNonInverting(benchmark::State& state) {
    kv::dsp::circuit::OpAmpNonInverting opAmp;
    opAmp.railKnee = 0.1;
    opAmp.prepare(rate);
    runBlocks(state, testSignal(0.3), [&](double x) { return opAmp.process(x); });
}
BENCHMARK(opAmpNonInverting)->Name("Circuit/OpAmpNonInverting");

void transistorStage(benchmark::State& state) {
    kv::dsp::circuit::TransistorStage stage;
    stage.prepare(rate, kv::dsp::circuit::shipping);
    runBlocks(state, testSignal(0.5), [&](double x) { return stage.process(x); });
}
BENCHMARK(transistorStage)->Name("Circuit/TransistorStage");

// The same stage fed a block at a time, as the pedals feed it.
void transistorStageRun(benchmark::State& state) {
    kv::dsp::circuit::TransistorStage stage;
    stage.prepare(rate, kv::dsp::circuit::shipping);
    std::vector<double> const signal = testSignal(0.5);
    std::vector<double> run(blockFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(offset), blockFrames, run.begin());
        stage.process(run.data(), blockFrames);
        benchmark::DoNotOptimize(run.data());
        offset = (offset + blockFrames) % signal.size();
    }
    kv::bench::reportRealTime(state, blockFrames, rate);
}
BENCHMARK(transistorStageRun)->Name("Circuit/TransistorStageRun");

// One sounding voice; a new note every 2 s keeps it from switching itself off.
void pluckedString(benchmark::State& state) {
    kv::dsp::PluckedString voice;
    voice.prepare(rate);
    kv::dsp::StringTone const tone{4.0, 0.3, 0.2, 0.15, 0.0};
    std::uint64_t frames = 0;
    std::uint32_t seed = 0;
    for (auto _ : state) {
        if (frames % 96000 == 0) {
            // A new seed and pitch for every note: 220, 330, 440, 110 Hz, round and round.
            std::uint32_t const pluckSeed = seed++;
            voice.pluck(110.0 * (1 + seed % 4), kv::dsp::Pluck{0.2, 0.6f, 1.0f, 0.0f, pluckSeed}, tone);
        }
        float sum = 0.0f;
        for (std::size_t i = 0; i < blockFrames; ++i) sum += voice.process();
        benchmark::DoNotOptimize(sum);
        frames += blockFrames;
    }
    kv::bench::reportRealTime(state, blockFrames, rate);
}
BENCHMARK(pluckedString)->Name("Circuit/PluckedString");

}  // namespace
