// Running a playing through a rig offline, and the whole match.

#include "kv/tonematch/RigMatch.h"

#include <algorithm>

#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/render/OfflineRender.h"
#include "kv/session/Session.h"

namespace kv::tonematch {
namespace {

/// The first `seconds` of `audio` (every channel), or all of it when it is shorter.
ConstAudioBlock firstSeconds(ConstAudioBlock audio, double sampleRate, double seconds) {
    double const cap = seconds * sampleRate;
    if (!(cap < static_cast<double>(audio.frameCount))) return audio;
    audio.frameCount = cap > 0.0 ? static_cast<std::uint64_t>(cap) : 0;
    return audio;
}

ConstAudioBlock firstChannel(ConstAudioBlock audio) {
    audio.channelCount = std::min<std::uint64_t>(audio.channelCount, 1);
    return audio;
}

}  // namespace

std::optional<AudioBuffer> playThrough(json const& rig, ModuleRegistry const& registry,
                                       AssetLocations const& locations, ConstAudioBlock playing,
                                       double sampleRate, std::string& error) {
    json session = session::makeDefault();
    session["master"]["limiter"] = false;  // the limiter would bend the rig's balance
    session["tracks"][0]["rig"] = rig;

    // Set as the rig loudness measurement sets its engine: no packs, no level measuring.
    EngineOptions options;
    options.maxTracks = 8;
    options.validate = false;
    options.locations = locations;
    options.workers = 1;
    options.packRescanSeconds = 0.0;
    options.nativeModules = true;
    Engine engine(registry, std::move(options));
    if (std::optional<Error> complaint = engine.load(std::move(session))) {
        error = "The rig cannot play: " + complaint->message;
        return std::nullopt;
    }
    if (playing.isEmpty()) {
        error = "There is no playing to run through the rig.";
        return std::nullopt;
    }
    ConstAudioBlock const input = firstSeconds(firstChannel(playing), sampleRate, 180.0);
    return render::renderOffline(
        engine, input, sampleRate,
        {.blockFrames = 256, .tailSeconds = 0.0, .compensateLatency = true, .tempo = 120.0});
}

std::optional<Match> matchRig(PreparedRig const& prepared, ModuleRegistry const& registry,
                              AssetLocations const& locations, ConstAudioBlock reference,
                              double referenceRate, ConstAudioBlock playing, double playingRate,
                              std::string& error) {
    std::string fragment;
    std::optional<Spectrum> const wanted =
        analyse(firstSeconds(reference, referenceRate, 600.0), referenceRate, fragment);
    if (!wanted) {
        error = "The reference " + fragment + ".";
        return std::nullopt;
    }
    // The playing's own spectrum is only a check that it has something to play.
    if (!analyse(firstChannel(playing), playingRate, fragment)) {
        error = "The playing " + fragment + ".";
        return std::nullopt;
    }
    std::optional<AudioBuffer> const sound =
        playThrough(prepared.rig, registry, locations, playing, playingRate, error);
    if (!sound) return std::nullopt;
    std::optional<Spectrum> const played = analyse(sound->block(), playingRate, fragment);
    if (!played) {
        error = "The rig's sound " + fragment + ": does the rig pass sound with this playing?";
        return std::nullopt;
    }
    return compare(*wanted, *played, error);
}

}  // namespace kv::tonematch
