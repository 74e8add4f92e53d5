// The loudness of one rig, measured through a private engine.

#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/loudness/Loudness.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/render/OfflineRender.h"
#include "kv/render/TestRiff.h"
#include "kv/session/Session.h"

namespace kv::loudness {
namespace {

constexpr double phraseRate = 48000.0;

/// The built-in phrase, made once (thread-safely) on first use and kept to the end.
std::vector<float> const& testPhrase() {
    static std::vector<float> const guitar = [] {
        std::vector<render::PluckedNote> const riff = render::testRiff();
        return render::renderGuitar(
            riff, {.sampleRate = phraseRate, .seed = 1, .peakDb = -10.0f, .tailSeconds = 0.5});
    }();
    return guitar;
}

}  // namespace

std::optional<float> ofRig(json const& rig, ModuleRegistry const& registry, AssetLocations const& locations,
                           std::span<float const> phrase) {
    json session = session::makeDefault();
    session["master"]["limiter"] = false;  // the safety limiter must not touch the level
    session["tracks"][0]["rig"] = rig;

    EngineOptions options;
    options.maxTracks = 8;
    options.validate = false;
    options.locations = locations;
    options.workers = 1;
    options.packRescanSeconds = 0.0;
    options.nativeModules = true;
    Engine engine(registry, std::move(options));
    if (engine.load(std::move(session))) return std::nullopt;

    std::span<float const> const input = phrase.empty() ? std::span<float const>(testPhrase()) : phrase;
    float const* channels[] = {input.data()};
    ConstAudioBlock const block{channels, 1, 0, input.size()};
    AudioBuffer const rendered = render::renderOffline(
        engine, block, phraseRate,
        {.blockFrames = 256, .tailSeconds = 0.0, .compensateLatency = true, .tempo = 120.0});
    float const level = measure(rendered.block(), phraseRate);
    if (!(level > -120.0f)) return std::nullopt;
    return level;
}

}  // namespace kv::loudness
