#pragma once

#include "kv/base/AudioBlock.h"
#include "kv/dsp/Biquad.h"

/// How a signal's power splits across the spectrum, as a voicing check reads it: the
/// share that passes a fourth-order Butterworth low-pass or high-pass. Stateless; any
/// thread.
namespace kv::loudness {

/// The fraction (0 … 1) of the power of all channels that passes a fourth-order
/// Butterworth `side` (lowPass or highPass) at `edgeHz`; 0 for silence.
double bandShare(ConstAudioBlock audio, double sampleRate, dsp::BiquadShape side, double edgeHz);

}  // namespace kv::loudness
