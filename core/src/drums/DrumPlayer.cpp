#include "kv/drums/DrumPlayer.h"

#include <algorithm>
#include <cmath>

namespace kv::drums {

namespace {

constexpr double none = -1e300;
// Positions compare with this slack so that a step computed on a bar line from another
// block's position is never played twice or lost.
constexpr double slack = 1e-9;

bool isUsable(Transport const& transport) noexcept {
    return transport.playing && transport.tempoBpm > 0.0 && std::isfinite(transport.tempoBpm) &&
           std::isfinite(transport.beatPosition) && transport.numerator > 0 && transport.denominator > 0;
}

}  // namespace

void DrumPlayer::clearPlayState() noexcept {
    running = false;
    wasValid = false;
    startAt = none;
    lastHit = none;
    landingAfterBar = 0;
}

void DrumPlayer::prepare(double sampleRate) noexcept {
    rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    drumKit.prepare(rate);
    clearPlayState();
}

void DrumPlayer::reset() noexcept {
    drumKit.reset();
    clearPlayState();
}

void DrumPlayer::process(AudioBlock block, Transport const& transport, DrumPattern const* pattern,
                         Settings const& settings, bool on) noexcept {
    std::uint64_t const frames = block.frameCount;
    bool const usable = isUsable(transport);
    if (!on || !usable || pattern == nullptr) {
        running = false;
        wasValid = usable;
        drumKit.setKit(settings.kit);
        drumKit.render(block, 0, frames, settings.volume, settings.levels);
        lastHit = none;
        return;
    }

    double const barBeats = std::max<std::uint32_t>(1, transport.numerator) * 4.0 /
                            std::max<std::uint32_t>(1, transport.denominator);
    double const position = transport.beatPosition;
    if (!running) {
        double const inBars = position / barBeats;
        double const nextBar = std::ceil(inBars - slack);
        if (wasValid) {
            // Switched on (or a groove arrived) while the transport rolled: come in on
            // the next bar line, with no landing in the bar it starts.
            startAt = nextBar * barBeats;
            landingAfterBar = static_cast<std::int64_t>(nextBar);
        } else {
            startAt = none;
            landingAfterBar = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(inBars)));
        }
    }
    running = true;
    wasValid = true;
    drumKit.setKit(settings.kit);

    double const perFrame = transport.tempoBpm / 60.0 / rate;
    double const end = position + static_cast<double>(frames) * perFrame;
    if (position < lastBeat - slack) {
        lastHit = none;
        landingAfterBar = static_cast<std::int64_t>(std::floor(position / barBeats));
    }
    lastBeat = position;

    std::uint64_t rendered = 0;
    // From the bar of the frame before this block: a step less than a frame before the
    // block's first beat still sounds on its first frame.
    auto const firstBar =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((position - perFrame) / barBeats)));
    auto const lastBar = static_cast<std::int64_t>(std::floor(end / barBeats));
    bool later = false;
    for (std::int64_t bar = firstBar; bar <= lastBar && !later; ++bar) {
        Bar const& playing = pattern->barAt(bar, settings.fill);
        Bar const* landing = bar > landingAfterBar ? pattern->landingAt(bar, settings.fill) : nullptr;
        for (std::int32_t step = 0; step < pattern->steps; ++step) {
            double const inBar = pattern->stepPosition(step);
            // A groove longer than the bar is cut at the bar line.
            if (inBar >= barBeats - slack) break;
            double const at = static_cast<double>(bar) * barBeats + inBar;
            double const offset = std::ceil((at - position) / perFrame - 1e-6);
            if (offset >= static_cast<double>(frames)) {
                later = true;  // this step and all after it belong to a later block
                break;
            }
            // A step before the block's first frame belonged to an earlier block. One that
            // falls between the last frame of the block before and this one's first was
            // put off by that block (its frame was past its end) and sounds on frame 0.
            if (offset < 0.0 || at <= lastHit + slack || at < startAt - slack) continue;
            lastHit = at;
            auto const index = static_cast<std::size_t>(step);
            Step velocities = index < playing.size() ? playing[index] : Step{};
            if (landing != nullptr && index < landing->size())
                for (std::size_t lane = 0; lane < drumCount; ++lane)
                    velocities[lane] = std::max(velocities[lane], (*landing)[index][lane]);
            if (std::none_of(velocities.begin(), velocities.end(), [](float v) { return v > 0.0f; }))
                continue;
            auto const frame = static_cast<std::uint64_t>(offset);
            drumKit.render(block, rendered, frame, settings.volume, settings.levels);
            for (std::size_t lane = 0; lane < drumCount; ++lane)
                drumKit.hit(static_cast<Drum>(lane), velocities[lane]);
            rendered = frame;
        }
    }
    drumKit.render(block, rendered, frames, settings.volume, settings.levels);
    if (startAt != none && position >= startAt) startAt = none;
}

}  // namespace kv::drums
