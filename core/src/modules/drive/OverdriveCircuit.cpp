#include "kv/modules/drive/OverdriveCircuit.h"

#include <algorithm>
#include <cmath>

#include "kv/base/ProcessorFeatures.h"
#include "kv/dsp/Decibels.h"
#include "kv/dsp/circuit/AudioTaper.h"
#include "kv/modules/drive/KnobChange.h"

namespace kv::modules::drive {

namespace {
constexpr double gainLeg = 4700.0;  ///< ohms, in series with the leg's capacitor
constexpr double swing = 4.0;       ///< volts either way, the op-amp's output and the input limit
constexpr double outputKnee = 0.3;  ///< volts: how softly the op-amp's output meets its swing
}  // namespace

void OverdriveCircuit::prepare(double rate, dsp::circuit::Precision const& precision) {
    sampleRate = std::max(1.0, rate);
    network.prepare(sampleRate, 5.1e-11, dsp::circuit::silicon, precision);
    // The drive's whole span, so that the diodes read their answer from a table wherever
    // the knob stands.
    network.tabulateResistances(51000.0, 551000.0);
    outputLowPass.setCorner(9000.0, sampleRate);
    outputRails.build(-swing, swing, outputKnee);
    wide = wideAllowed && processorHasAvx512();
    // About 3000 glide steps a second: smooth enough to hear as one sweep, rare enough
    // that the four filter designs per step cost nothing.
    interval = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(sampleRate / 3000.0)));
    step = static_cast<double>(interval) / (0.03 * sampleRate);
    applied = Knobs{};
    clear = false;
    position = 0.0;
    applyDrive();
    applyTone();
    applyVoice();
    reset();
}

void OverdriveCircuit::applyDrive() noexcept {
    network.setResistance(51000.0 + 500000.0 * dsp::circuit::audioTaper(applied.drive));
}

void OverdriveCircuit::applyTone() noexcept {
    double const t = std::clamp(applied.tone, 0.0, 1.0);
    double const gain = dsp::dbToGain((26.0 * t - 25.0) * 0.5);
    double const corner = 2000.0 * std::pow(2.0, position >= 0.0 ? std::min(1.0, position) : 0.0);
    for (Shelf& shelf : shelves) {
        shelf.gain = gain;
        shelf.lowPass.setCorner(corner, sampleRate);
        shelf.derive();
    }
}

void OverdriveCircuit::applyVoice() noexcept {
    double const p = std::clamp(position, 0.0, 1.0);
    // Warm keeps the bass out of the clipper (80 Hz in, 720 Hz leg); Clear lets the whole
    // range in (30 Hz, 72 Hz).
    inputLowPass.setCorner(80.0 * std::pow(0.375, p), sampleRate);
    legLowPass.setCorner(720.0 * std::pow(0.1, p), sampleRate);
    mix = 2.0 * position;
    applyTone();
}

void OverdriveCircuit::set(Knobs const& next) noexcept {
    if (moved(applied.drive, next.drive)) applyDrive();
    if (moved(applied.tone, next.tone)) applyTone();
}

void OverdriveCircuit::reset() noexcept {
    position = clear ? 1.0 : 0.0;
    countdown = 0;
    applyVoice();
    inputLowPass.clear();
    legLowPass.clear();
    network.reset();
    for (Shelf& shelf : shelves) shelf.lowPass.clear();
    outputLowPass.clear();
}

/// One sample's way through the circuit in three stages, each on the states it is given:
/// the input's filters, the diode network, and the output's rails and filters.
struct OverdriveCircuit::Stages {
    PedalOnePole& input;
    PedalOnePole& leg;
    dsp::circuit::DiodeFeedback const& network;
    dsp::circuit::DiodeFeedback::Carry& diodes;
    dsp::circuit::RailsCurve const& rails;
    double mix;
    Shelf& first;
    Shelf& second;
    PedalOnePole& output;

    /// value: the input's volts, replaced by the current into the network; through: the
    /// input after its high-pass, which the output takes again.
    [[gnu::always_inline]] void enter(double& value, double& through) const noexcept {
        double const vin = std::isnan(value) ? 0.0 : std::clamp(value, -swing, swing);
        double const vh = highPass(input, vin);
        through = vh;
        value = highPass(leg, vh) * (1.0 / gainLeg);
    }
    /// value: the current, replaced by the network's voltage.
    [[gnu::always_inline]] void clip(double& value) const noexcept { value = network.stepCarried(diodes, value); }
    /// value: the network's voltage, replaced by the output.
    [[gnu::always_inline]] void leave(double& value, double through) const noexcept {
        double const y = rails(value + through) + mix * through;
        value = lowPass(output, second.process(first.process(y)));
    }
};

double OverdriveCircuit::process(double x) noexcept {
    double const target = clear ? 1.0 : 0.0;
    if (position != target) {
        std::int32_t const before = countdown--;
        if (before <= 1) {
            countdown = interval;
            position =
                target > position ? std::min(target, position + step) : std::max(target, position - step);
            applyVoice();
        }
    }
    // The run's loop on a single sample: the same three stages in the same order.
    double value = x;
    run(&value, 1);
    return value;
}

void OverdriveCircuit::process(double* values, std::size_t count) noexcept {
    if (position != (clear ? 1.0 : 0.0) || count > most) {
        for (std::size_t i = 0; i < count; ++i) values[i] = process(values[i]);
        return;
    }
    if (wide)
        runWide(values, count);
    else
        runPlain(values, count);
}

[[gnu::always_inline]] inline void OverdriveCircuit::run(double* values, std::size_t count) noexcept {
    // The same three stages in one loop, skewed: while the diode network, whose way from
    // one sample to the next is the longest, takes sample i, the input's filters take a
    // later sample and the output's an earlier one, so that their work overlaps the
    // network's wait on its table instead of following it, and no sample's whole way
    // holds up another's. The states stay in locals.
    constexpr std::size_t ahead = 4, behind = 4;  // samples: enough to cover each stage's way
    constexpr std::size_t lag = ahead + behind;
    double through[most];
    PedalOnePole input = inputLowPass, leg = legLowPass, output = outputLowPass;
    Shelf first = shelves[0], second = shelves[1];
    dsp::circuit::DiodeFeedback::Carry diodes = network.beginCarried();
    Stages const stages{input, leg, network, diodes, outputRails, mix, first, second, output};
    std::size_t i = 0;
    // At either end, not every stage has a sample.
    for (; i < std::min(lag, count); ++i) {
        stages.enter(values[i], through[i]);
        if (i >= ahead) stages.clip(values[i - ahead]);
    }
    for (; i < count; ++i) {
        stages.enter(values[i], through[i]);
        stages.clip(values[i - ahead]);
        stages.leave(values[i - lag], through[i - lag]);
    }
    for (; i < count + lag; ++i) {
        if (i >= ahead && i - ahead < count) stages.clip(values[i - ahead]);
        if (i >= lag) stages.leave(values[i - lag], through[i - lag]);
    }
    network.endCarried(diodes);
    inputLowPass = input;
    legLowPass = leg;
    shelves[0] = first;
    shelves[1] = second;
    outputLowPass = output;
}

void OverdriveCircuit::runPlain(double* values, std::size_t count) noexcept {
    run(values, count);
}

// The same code with AVX-512's 32 vector registers (and without FMA contraction, as the
// build has it off: the same output), where the plain set of 16 spills states the loop
// carries.
KV_TARGET_AVX512 void OverdriveCircuit::runWide(double* values,
                                                                                   std::size_t count) noexcept {
    run(values, count);
}

void OverdriveCircuit::settle() noexcept {
    inputLowPass.settle();
    legLowPass.settle();
    network.settle();
    shelves[0].lowPass.settle();
    shelves[1].lowPass.settle();
    outputLowPass.settle();
}

}  // namespace kv::modules::drive
