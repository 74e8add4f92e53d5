#pragma once

#include "kv/base/AudioBlock.h"

/// How loud audio plays, as one figure: the mean power of the louder half of 400 ms
/// windows taken every 100 ms, in dB relative to a full-scale square wave. No frequency
/// weighting and no gate, so it compares rigs, not programmes. Stateless; any thread.
namespace kv::loudness {

/// dB; -120 for silence or no audio.
float measure(ConstAudioBlock audio, double sampleRate);

}  // namespace kv::loudness
