// What the page is shown of the recorder and the catcher, and the recorder's tick.

#include <algorithm>
#include <cmath>

#include "kv/engine/Engine.h"
#include "kv/engine/RecordTap.h"
#include "kv/record/Recorder.h"

namespace kv::record {
namespace {

/// How long a play notice waits for the player to start its command.
constexpr auto noticePatience = std::chrono::nanoseconds(2'000'000'000);
/// Bytes a frame of the tap's ring takes: four float lanes.
constexpr std::uint64_t ringFrameBytes = 16;

/// Rounded to hundredths, halves away from zero.
double hundredths(double value) {
    // Scaling first leaves a whole number to round: 12.3456 becomes 1234.56, rounds to 1235 and
    // comes back as 12.35.
    return std::round(value * 100.0) / 100.0;
}

double secondsOf(std::uint64_t frames, double rate) {
    return rate > 0.0 ? double(frames) / rate : 0.0;
}

json textOrNull(std::string const& text) {
    return text.empty() ? json() : json(text);
}

}  // namespace

json Recorder::takesJson() const {
    json list = json::array();
    for (Take const& take : takesFolder.list()) list.push_back(takesFolder.describe(take));
    return list;
}

json Recorder::state() const {
    json shown = json::object();
    {
        // The lock covers only this block, so it is released before takesJson goes through the
        // takes folder.
        std::lock_guard const state(stateMutex);
        // A take that is stopping no longer counts as recording, though "take" goes on naming it
        // until `current` is cleared.
        shown["recording"] = current && !current->stopping;
        shown["take"] = current ? json(current->take.id) : json();
        shown["dropped"] = current ? current->take.dropped : std::uint64_t{0};
        shown["error"] = textOrNull(errorText);
    }
    shown["playing"] = playNotice ? json{{"take", playNotice->take},
                                          {"source", playNotice->processed ? "processed" : "di"},
                                          {"loop", playNotice->loop}}
                                  : json();
    shown["rendering"] = rendering ? json(rendering->take) : json();
    shown["captureSeconds"] = settings.on ? settings.seconds : 0.0;
    shown["folder"] = takesFolder.path().string();
    shown["importing"] = !importing.empty() || choosing;
    shown["takes"] = takesJson();
    return shown;
}

json Recorder::catcherState() const {
    RecordTap::View const seen = engine.recordTap().view();
    // A ring of 480000 frames gives 7680000 bytes. With the catcher off the answer is 0, even if a
    // ring is there.
    std::uint64_t const memory = settings.on && seen.ring != nullptr ? seen.ring->capacity * ringFrameBytes : 0;
    json shown = {{"on", settings.on},
                  {"seconds", settings.seconds},
                  {"minSeconds", CatcherSettings::fewestSeconds},
                  {"maxSeconds", CatcherSettings::mostSeconds},
                  {"memory", memory},
                  {"keeping", keeping()}};
    std::lock_guard const state(stateMutex);
    shown["last"] = textOrNull(lastKeptId);
    shown["error"] = textOrNull(catcherErrorText);
    return shown;
}

json Recorder::catcherTelemetry() const {
    double const rate = engineRate();
    std::uint64_t const written = engine.recordTap().view().position;
    // Bounded by the setting and by what was written so far: at 48000 with 30 seconds set, wanted
    // is 1440000 frames, but after 480000 written frames only 10.0 seconds are held.
    double const wanted = settings.on ? std::floor(settings.seconds * rate) : 0.0;
    double const held = std::min(wanted, double(written));
    return json::array({hundredths(rate > 0.0 ? held / rate : 0.0), keeping() ? 1 : 0});
}

// The array has no keys, so its order is the contract: running flag, seconds recorded, dropped
// count, player position, player length, seconds held by the catcher.
json Recorder::telemetry() const {
    double const rate = engineRate();
    bool running = false;
    std::uint64_t recorded = 0;
    std::uint64_t dropped = 0;
    {
        std::lock_guard const state(stateMutex);
        if (current) {
            running = !current->stopping;
            // Once the take is stopping its length is fixed by endFrame; before that it grows with
            // the tap's position.
            std::uint64_t const end = current->stopping ? current->endFrame : engine.recordTap().view().position;
            // The counts are unsigned, so an end at or before the start must give 0 instead of
            // wrapping to a huge length.
            recorded = end > current->startFrame ? end - current->startFrame : 0;
            dropped = current->take.dropped;
        }
    }
    TakePlayer::Shown const player = options.player ? options.player->shown() : TakePlayer::Shown{};
    return json::array({running ? 1 : 0, hundredths(secondsOf(recorded, rate)), dropped,
                        hundredths(secondsOf(player.position, rate)), hundredths(secondsOf(player.length, rate)),
                        catcherTelemetry()[0]});
}

// The play notice comes last because its early returns would otherwise skip ending the render and
// the imports.
void Recorder::update() {
    (void)engine.recordTap().tryCollect();
    endRender();
    endImports();
    if (!playNotice) return;
    TakePlayer::Shown const player = options.player ? options.player->shown() : TakePlayer::Shown{};
    // The command has to match too: a player still busy with another command does not confirm this
    // notice.
    if (player.playing && player.command == playNotice->command) {
        playNotice->confirmed = true;
        return;
    }
    // Only an unconfirmed notice gets the patience: issued 1.5 s ago it stays, after 2.1 s it
    // goes. A confirmed one goes as soon as the player stops or moves to another command.
    if (!playNotice->confirmed && now() - playNotice->issued <= noticePatience) return;
    playNotice.reset();
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace kv::record
