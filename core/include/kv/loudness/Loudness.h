#pragma once

#include <optional>
#include <span>

#include "kv/base/AudioBlock.h"
#include "kv/base/JsonFwd.h"

namespace kv {
class ModuleRegistry;
struct AssetLocations;
}  // namespace kv

/// How loud audio plays, as one figure: the mean power of the louder half of 400 ms
/// windows taken every 100 ms, in dB relative to a full-scale square wave. No frequency
/// weighting and no gate, so it compares rigs, not programmes. Stateless; any thread.
namespace kv::loudness {

/// dB; -120 for silence or no audio.
float measure(ConstAudioBlock audio, double sampleRate);

/// How loud `rig` plays `phrase` (mono at 48 kHz; empty: the built-in test riff), through
/// a private one-track engine without the master limiter. Nothing when the engine refuses
/// the rig or it plays silence. Takes as long as the phrase takes to process: worker
/// threads only.
std::optional<float> ofRig(json const& rig, ModuleRegistry const& registry, AssetLocations const& locations,
                           std::span<float const> phrase);

}  // namespace kv::loudness
