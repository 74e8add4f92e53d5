// The loudness of one rig, measured through a private engine.

#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/loudness/Loudness.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/render/OfflineRender.h"
#include "kv/render/RigEngine.h"
#include "kv/render/TestRiff.h"

namespace kv::loudness {
namespace {

constexpr double phraseRate = 48000.0;  // the test phrase's rate

}  // namespace

// An empty phrase selects the built-in test phrase. A phrase from the caller must already be at 48
// kHz, since its samples go in without resampling. The result is nullopt when no engine can be
// built or the rig renders to silence.
std::optional<float> ofRig(json const& rig, ModuleRegistry const& registry, AssetLocations const& locations,
                           std::span<float const> phrase) {
    // Whatever rigEngine writes here is dropped; the caller learns of a failed build from nullopt
    // alone.
    std::string ignored;
    std::unique_ptr<Engine> const engine = render::rigEngine(rig, registry, locations, ignored);
    if (!engine) return std::nullopt;

    std::span<float const> const input =
        phrase.empty() ? std::span<float const>(render::testPhrase()) : phrase;
    float const* channels[] = {input.data()};
    ConstAudioBlock const block{channels, 1, 0, input.size()};
    // The options are fixed, so rigs given the same phrase are measured under the same conditions.
    AudioBuffer const rendered = render::renderOffline(
        *engine, block, phraseRate,
        {.blockFrames = 256, .tailSeconds = 0.0, .compensateLatency = true, .tempo = 120.0});
    float const level = measure(rendered.block(), phraseRate);
    if (!(level > -120.0f)) return std::nullopt;
    return level;
}

}  // namespace kv::loudness
