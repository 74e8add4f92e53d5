#include "kv/modules/drive/OverdriveCircuit.h"

#include <algorithm>
#include <cmath>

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

    double const vin = std::isnan(x) ? 0.0 : std::clamp(x, -swing, swing);
    double const vh = highPass(inputLowPass, vin);
    double const current = highPass(legLowPass, vh) * (1.0 / gainLeg);
    dsp::circuit::DiodeFeedback::Run diodes = network.begin();
    double const vd = network.step(diodes, current);
    network.end(diodes);
    double const y = outputRails(vd + vh);
    double z = y + mix * vh;
    for (Shelf& shelf : shelves) z = shelf.process(z);
    return lowPass(outputLowPass, z);
}

void OverdriveCircuit::process(double* values, std::size_t count) noexcept {
    constexpr std::size_t most = 256;
    if (position != (clear ? 1.0 : 0.0) || count > most) {
        for (std::size_t i = 0; i < count; ++i) values[i] = process(values[i]);
        return;
    }
    // The same arithmetic as above in three passes: the input's filters, the diode network,
    // and the output's rails and filters. Each keeps its states in locals, and each
    // sample's way through a pass is short, so that the processor keeps several samples of
    // it in flight at once; in one loop, a sample's whole way would be too long for that.
    double through[most];
    PedalOnePole input = inputLowPass, leg = legLowPass;
    for (std::size_t i = 0; i < count; ++i) {
        double const x = values[i];
        double const vin = std::isnan(x) ? 0.0 : std::clamp(x, -swing, swing);
        double const vh = highPass(input, vin);
        through[i] = vh;
        values[i] = highPass(leg, vh) * (1.0 / gainLeg);
    }
    inputLowPass = input;
    legLowPass = leg;

    dsp::circuit::DiodeFeedback::Run diodes = network.begin();
    for (std::size_t i = 0; i < count; ++i) values[i] = network.step(diodes, values[i]);
    network.end(diodes);

    // The rails apart from the filters: each sample's look-up stands alone, so that many
    // are in flight at once, and the filters' way from one sample to the next stays short.
    double const m = mix;
    for (std::size_t i = 0; i < count; ++i) {
        double const vh = through[i];
        values[i] = outputRails(values[i] + vh) + m * vh;
    }
    Shelf first = shelves[0], second = shelves[1];
    PedalOnePole output = outputLowPass;
    for (std::size_t i = 0; i < count; ++i) values[i] = lowPass(output, second.process(first.process(values[i])));
    shelves[0] = first;
    shelves[1] = second;
    outputLowPass = output;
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
