/*
 * Holds a fixed table of twelve amplifier set-ups as circuit values, level ranges and filter
 * corners, built from two helpers that turn schematic units into SI units. Entry i takes its name
 * from voicingNames[i], so this table and that list must keep the same order. In each entry
 * stageCount tells how many of the four stage slots belong to the circuit, and the slots after
 * those hold the plain stage. toneStackAfter counts stages from 1 and never exceeds stageCount
 * here: with 2, the tone stack filters the second stage's output. Were it larger, no stage would
 * match it and the tone stack would be left out.
 */
#include "kv/modules/amp/TubeAmpVoicings.h"

namespace kv::modules::amp {
namespace {

/// A stage from the units its schematic is drawn in: Ω, µF, nF, kΩ, kΩ and dB.
constexpr VoicingStage stage(double cathodeOhms, double cathodeMicrofarads, double couplingNanofarads,
                             double gridLeakKiloohms, double stopperKiloohms, double gainDb) {
    // The six arguments are all plain doubles, so two swapped values compile without a word, and
    // the units differ within one call: the cathode resistor is in Ω while the two grid resistors
    // are in kΩ. For example, stage(10000, 0, 2.2, 1000, 470, 0) gives 10 kΩ, 0 F, 2.2 nF, 1 MΩ,
    // 470 kΩ and 0 dB. Several entries pass 0 µF, so code that reads the parts must cope with a
    // cathode capacitor of exactly zero. The gain stays in decibels, and in this table it lies
    // between −20 and 0.
    return {.parts = {.cathodeResistor = cathodeOhms,
                      .cathodeCap = cathodeMicrofarads * 1e-6,
                      .couplingCap = couplingNanofarads * 1e-9,
                      .gridLeak = gridLeakKiloohms * 1e3,
                      .gridStopper = stopperKiloohms * 1e3},
            .gainDb = gainDb};
}

/// The plain preamp stage that also fills the unused entries.
constexpr VoicingStage plain = stage(1500, 22, 22, 1000, 68, 0);

/// A tone stack from kΩ and nF.
constexpr dsp::ToneStackParts toneStack(double trebleKiloohms, double bassKiloohms, double middleKiloohms,
                                        double slopeKiloohms, double trebleNanofarads, double bassNanofarads,
                                        double middleNanofarads) {
    // The arguments run treble, bass, middle for the pots, then the slope resistor, then treble,
    // bass, middle again for the capacitors. All three capacitors are in nF here, unlike the
    // cathode capacitor of a stage, which is in µF. For example, toneStack(250, 250, 10, 100,
    // 0.25, 100, 47) gives pots of 250 kΩ, 250 kΩ and 10 kΩ, a slope resistor of 100 kΩ, and
    // capacitors of 2.5e-10 F, 1e-7 F and 4.7e-8 F. The initialisers name their members, and C++
    // requires them in the order in which the struct declares them.
    return {.treblePot = trebleKiloohms * 1e3,
            .bassPot = bassKiloohms * 1e3,
            .middlePot = middleKiloohms * 1e3,
            .slopeResistor = slopeKiloohms * 1e3,
            .trebleCap = trebleNanofarads * 1e-9,
            .bassCap = bassNanofarads * 1e-9,
            .middleCap = middleNanofarads * 1e-9};
}

}  // namespace

// clang-format off
std::array<Voicing, 12> const voicings = {{
    {.name = voicingNames[0], .inputHighPassHz = 20, .brightHz = 3000, .brightDb = 6, .driveMinDb = -40, .driveMaxDb = 0,
     .stageCount = 2, .stages = {plain, plain, plain, plain}, .toneStackAfter = 1,
     .toneStack = toneStack(250, 250, 10, 100, 0.25, 100, 47),
     .masterMinDb = -30, .masterMaxDb = 6, .powerBias = 0.03, .powerSag = 0.1, .presenceHz = 4500, .presenceDb = 6,
     .resonanceHz = 95, .resonanceDb = 6, .outputHighPassHz = 45, .outputLowPassHz = 14000,
     .levelCompensation = 0.7, .levelTrimDb = 20.2},
    {.name = voicingNames[1], .inputHighPassHz = 30, .brightHz = 2000, .brightDb = 5, .driveMinDb = -60, .driveMaxDb = 6,
     .stageCount = 3,
     .stages = {stage(2700, 0.68, 22, 1000, 68, 0), plain, stage(1500, 22, 22, 1000, 100, -10), plain},
     .toneStackAfter = 3, .toneStack = toneStack(220, 1000, 22, 33, 0.47, 22, 22),
     .masterMinDb = -24, .masterMaxDb = 12, .powerBias = 0.05, .powerSag = 0.25, .presenceHz = 3500, .presenceDb = 8,
     .resonanceHz = 100, .resonanceDb = 6, .outputHighPassHz = 60, .outputLowPassHz = 10500,
     .levelCompensation = 0.3, .levelTrimDb = -4.9},
    {.name = voicingNames[2], .inputHighPassHz = 40, .brightHz = 1500, .brightDb = 3, .driveMinDb = -60, .driveMaxDb = 6,
     .stageCount = 4,
     .stages = {stage(2700, 0.68, 22, 1000, 68, 0), stage(10000, 0, 2.2, 1000, 470, 0),
                stage(1500, 1, 4.7, 1000, 470, -4), stage(1500, 22, 22, 1000, 220, -10)},
     .toneStackAfter = 4, .toneStack = toneStack(250, 1000, 25, 47, 0.5, 22, 22),
     .masterMinDb = -24, .masterMaxDb = 9, .powerBias = 0.03, .powerSag = 0.2, .presenceHz = 3800, .presenceDb = 8,
     .resonanceHz = 90, .resonanceDb = 8, .outputHighPassHz = 60, .outputLowPassHz = 12000,
     .levelCompensation = 0, .levelTrimDb = -3.8},
    {.name = voicingNames[3], .inputHighPassHz = 25, .brightHz = 2800, .brightDb = 5, .driveMinDb = -60, .driveMaxDb = 10,
     .stageCount = 2, .stages = {plain, stage(1800, 22, 22, 1000, 68, 0), plain, plain},
     .toneStackAfter = 2, .toneStack = toneStack(1000, 1000, 25, 100, 0.25, 22, 22),
     .masterMinDb = -20, .masterMaxDb = 22, .powerBias = 0.1, .powerSag = 0.45, .presenceHz = 4000, .presenceDb = 6,
     .resonanceHz = 110, .resonanceDb = 5, .outputHighPassHz = 55, .outputLowPassHz = 9000,
     .levelCompensation = 0.4, .levelTrimDb = -6.7},
    {.name = voicingNames[4], .inputHighPassHz = 35, .brightHz = 3500, .brightDb = 6, .driveMinDb = -60, .driveMaxDb = 10,
     .stageCount = 2, .stages = {stage(1500, 1, 10, 1000, 33, 0), plain, plain, plain},
     .toneStackAfter = 2, .toneStack = toneStack(1000, 1000, 25, 33, 0.1, 22, 22),
     .masterMinDb = -22, .masterMaxDb = 20, .powerBias = 0.18, .powerSag = 0.35, .presenceHz = 4000, .presenceDb = 8,
     .resonanceHz = 120, .resonanceDb = 5, .outputHighPassHz = 70, .outputLowPassHz = 13000,
     .levelCompensation = 0.35, .levelTrimDb = -4.5},
    {.name = voicingNames[5], .inputHighPassHz = 30, .brightHz = 2200, .brightDb = 6, .driveMinDb = -60, .driveMaxDb = 12,
     .stageCount = 2, .stages = {stage(2700, 0.68, 22, 1000, 68, 0), plain, plain, plain},
     .toneStackAfter = 2, .toneStack = toneStack(220, 1000, 22, 33, 0.47, 22, 22),
     .masterMinDb = -18, .masterMaxDb = 28, .powerBias = 0.06, .powerSag = 0.3, .presenceHz = 3500, .presenceDb = 8,
     .resonanceHz = 100, .resonanceDb = 6, .outputHighPassHz = 65, .outputLowPassHz = 10000,
     .levelCompensation = 0.3, .levelTrimDb = -12.3},
    {.name = voicingNames[6], .inputHighPassHz = 50, .brightHz = 1500, .brightDb = 3, .driveMinDb = -60, .driveMaxDb = 6,
     .stageCount = 4,
     .stages = {stage(2700, 0.68, 22, 1000, 68, 0), stage(10000, 0, 4.7, 1000, 470, 0),
                stage(1500, 1, 4.7, 1000, 470, -4), stage(1500, 22, 22, 1000, 220, -8)},
     .toneStackAfter = 4, .toneStack = toneStack(250, 1000, 25, 47, 0.5, 22, 22),
     .masterMinDb = -24, .masterMaxDb = 8, .powerBias = 0.03, .powerSag = 0.18, .presenceHz = 3800, .presenceDb = 8,
     .resonanceHz = 80, .resonanceDb = 8, .outputHighPassHz = 55, .outputLowPassHz = 11000,
     .levelCompensation = 0, .levelTrimDb = -2.9},
    {.name = voicingNames[7], .inputHighPassHz = 110, .brightHz = 1500, .brightDb = 3, .driveMinDb = -60, .driveMaxDb = 4,
     .stageCount = 4,
     .stages = {stage(2700, 0.47, 4.7, 1000, 220, 0), stage(10000, 0, 2.2, 1000, 470, 0),
                stage(1500, 1, 2.2, 1000, 680, -10), stage(1500, 22, 10, 1000, 220, 0)},
     .toneStackAfter = 4, .toneStack = toneStack(250, 1000, 50, 39, 0.47, 15, 33),
     .masterMinDb = -24, .masterMaxDb = 6, .powerBias = 0.02, .powerSag = 0.08, .presenceHz = 4200, .presenceDb = 8,
     .resonanceHz = 85, .resonanceDb = 8, .outputHighPassHz = 70, .outputLowPassHz = 10000,
     .levelCompensation = 0, .levelTrimDb = -0.9},
    {.name = voicingNames[8], .inputHighPassHz = 10, .brightHz = 4000, .brightDb = 6, .driveMinDb = -40, .driveMaxDb = 0,
     .stageCount = 2, .stages = {stage(1500, 47, 100, 1000, 68, 0), stage(1500, 47, 100, 1000, 68, -6), plain, plain},
     .toneStackAfter = 1, .toneStack = toneStack(250, 1000, 25, 56, 0.33, 47, 47),
     .masterMinDb = -30, .masterMaxDb = 6, .powerBias = 0.03, .powerSag = 0.15, .presenceHz = 3000, .presenceDb = 6,
     .resonanceHz = 60, .resonanceDb = 6, .outputHighPassHz = 25, .outputLowPassHz = 8000,
     .levelCompensation = 0.7, .levelTrimDb = 25.3},
    {.name = voicingNames[9], .inputHighPassHz = 15, .brightHz = 5000, .brightDb = 4, .driveMinDb = -40, .driveMaxDb = 0,
     .stageCount = 2, .stages = {stage(1500, 47, 47, 1000, 22, 0), stage(1500, 47, 47, 1000, 22, -6), plain, plain},
     .toneStackAfter = 1, .toneStack = toneStack(1000, 500, 50, 33, 0.25, 10, 22),
     .masterMinDb = -34, .masterMaxDb = 6, .powerBias = 0.01, .powerSag = 0.02, .presenceHz = 4000, .presenceDb = 8,
     .resonanceHz = 90, .resonanceDb = 5, .outputHighPassHz = 20, .outputLowPassHz = 18000,
     .levelCompensation = 0.8, .levelTrimDb = 21.5},
    {.name = voicingNames[10], .inputHighPassHz = 30, .brightHz = 2200, .brightDb = 4, .driveMinDb = -60, .driveMaxDb = 7,
     .stageCount = 3,
     .stages = {plain, stage(1800, 2.2, 10, 1000, 220, 0), stage(1500, 22, 22, 1000, 220, -11), plain},
     .toneStackAfter = 1, .toneStack = toneStack(1000, 1000, 25, 100, 0.25, 22, 22),
     .masterMinDb = -26, .masterMaxDb = 9, .powerBias = 0.04, .powerSag = 0.3, .presenceHz = 3000, .presenceDb = 6,
     .resonanceHz = 95, .resonanceDb = 6, .outputHighPassHz = 55, .outputLowPassHz = 8500,
     .levelCompensation = 0.2, .levelTrimDb = -7.9},
    {.name = voicingNames[11], .inputHighPassHz = 90, .brightHz = 1800, .brightDb = 4, .driveMinDb = -64, .driveMaxDb = 4,
     .stageCount = 4,
     .stages = {stage(2700, 0.47, 4.7, 1000, 100, 0), stage(10000, 0, 2.2, 1000, 330, 0),
                stage(1500, 1, 4.7, 1000, 330, -4), stage(1500, 22, 10, 1000, 100, -20)},
     .toneStackAfter = 4, .toneStack = toneStack(250, 250, 10, 100, 0.25, 100, 47),
     .masterMinDb = -34, .masterMaxDb = -6, .powerBias = 0.01, .powerSag = 0.02, .presenceHz = 4500, .presenceDb = 6,
     .resonanceHz = 90, .resonanceDb = 4, .outputHighPassHz = 30, .outputLowPassHz = 16000,
     .levelCompensation = 0, .levelTrimDb = 15.5},
}};
// clang-format on

}  // namespace kv::modules::amp
