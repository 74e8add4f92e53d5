#pragma once

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"

#include <cstdint>

namespace kv {

/// Converts a whole block of audio held in memory from one sample rate to another with a
/// Kaiser-windowed sinc (110 dB stop band, cut-off at 95 % of the lower Nyquist
/// frequency). Not a streaming converter: it sees the whole input, so it keeps no
/// history and adds no latency; input beyond either end counts as silence.
///
/// Returns a new buffer with the block's channel count and
/// ceil(frames × toRate / fromRate − 1e-9) frames. A rate that is not a positive finite
/// number on either side, equal rates or an empty block give a plain copy of the block.
/// Any thread; allocates, and its cost grows with frames × taps: never on the audio
/// thread. A long conversion runs on up to 8 threads of its own, which it joins before
/// it returns. Throws std::bad_alloc when the result does not fit in memory, and
/// std::length_error when toRate is more than 1024 times fromRate (no real pair of audio
/// rates is; the work would grow with the ratio).
AudioBuffer resample(ConstAudioBlock block, double fromRate, double toRate);

namespace detail {
/// Half the kernel's length in input frames for a conversion between two positive
/// rates (72 for 44100 to 48000 Hz): each output frame weighs 2 × this many inputs.
std::uint64_t resampleHalfLength(double fromRate, double toRate) noexcept;
}  // namespace detail

}  // namespace kv
