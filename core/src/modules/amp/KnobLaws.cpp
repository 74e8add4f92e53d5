/*
 * Turns amp knob positions from 0 to 10 into gains and decibels within the limits a voicing sets.
 * Gain and master follow an audio taper, while bright, presence and resonance move their decibels
 * in a straight line. The output level partly or fully undoes the drive's change, measured from
 * gain 5.
 */
#include "kv/modules/amp/KnobLaws.h"

#include <algorithm>
#include <cmath>

#include "kv/dsp/Decibels.h"
#include "kv/dsp/circuit/AudioTaper.h"

namespace kv::modules::amp {
namespace {

double knobFraction(double knob) noexcept {
    return std::clamp(knob / 10.0, 0.0, 1.0);
}

}  // namespace

double knobTaper(double knob) noexcept {
    return dsp::circuit::audioTaper(knobFraction(knob));
}

// The floor also keeps the result above zero, so that its decibels stay finite in outputLevelGain.
double driveGain(Voicing const& voicing, double gain) noexcept {
    return std::max(dsp::dbToGain(voicing.driveMinDb), knobTaper(gain) * dsp::dbToGain(voicing.driveMaxDb));
}

double referenceDriveDb(Voicing const& voicing) noexcept {
    // The very law at gain 5 (taper 9/99), so that the output level there is exactly the
    // level plus the trim, to the last bit.
    return dsp::gainToDb(driveGain(voicing, 5.0));
}

double brightShelfDb(Voicing const& voicing, double gain, double brightBlend) noexcept {
    return (1.0 - knobFraction(gain)) * voicing.brightDb * std::clamp(brightBlend, 0.0, 1.0);
}

double masterGain(Voicing const& voicing, double master) noexcept {
    return std::max(dsp::dbToGain(voicing.masterMinDb), knobTaper(master) * dsp::dbToGain(voicing.masterMaxDb)) / 100.0;
}

double presenceShelfDb(Voicing const& voicing, double presence) noexcept {
    return knobFraction(presence) * voicing.presenceDb;
}

double resonancePeakDb(Voicing const& voicing, double resonance) noexcept {
    return knobFraction(resonance) * voicing.resonanceDb;
}

// With levelCompensation 0.5, a drive 12 dB above the reference lowers the output by 6 dB.
double outputLevelGain(Voicing const& voicing, double gain, double levelDb) noexcept {
    double const driveChangeDb = dsp::gainToDb(driveGain(voicing, gain)) - referenceDriveDb(voicing);
    return dsp::dbToGain(levelDb + voicing.levelTrimDb - voicing.levelCompensation * driveChangeDb);
}

}  // namespace kv::modules::amp
