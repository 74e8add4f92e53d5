#pragma once

// Drives a backing player the way the engine does: blocks of a fixed size over a moving
// transport, every process call under the allocation guard.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "AudioThreadGuard.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Transport.h"
#include "kv/practice/BackingPlayer.h"

namespace kv::test {

/// A clip of one or two channels (the mix-down is left to the player's load).
inline std::unique_ptr<BackingClip> clipOf(Samples const& left, Samples const* right = nullptr) {
    auto clip = std::make_unique<BackingClip>();
    clip->audio.setSize(right != nullptr ? 2 : 1, left.size());
    std::copy(left.begin(), left.end(), clip->audio.channel(0));
    if (right != nullptr) std::copy(right->begin(), right->end(), clip->audio.channel(1));
    return clip;
}

/// What a run played, one vector per output channel.
struct Played {
    Channels out;
    std::vector<BackingPlayer::Shown> shownPerBlock;
};

/// `frames` frames in blocks of `block` into `channels` zeroed output channels; the
/// transport of each block comes from `transportAt` (given the block's first frame), the
/// ladder is passed as is. `afterBlock` runs between blocks (outside the guard).
inline Played playBacking(BackingPlayer& player, std::uint64_t frames, std::uint64_t block,
                          std::uint64_t channels = 2,
                          std::function<Transport(std::uint64_t)> const& transportAt = {},
                          SpeedLadder* ladder = nullptr,
                          std::function<void(std::uint64_t)> const& afterBlock = {}) {
    AudioBuffer out(channels, frames);
    Played played;
    for (std::uint64_t at = 0; at < frames; at += block) {
        std::uint64_t const n = std::min(block, frames - at);
        Transport const transport = transportAt ? transportAt(at) : Transport{};
        {
            AudioThreadScope audio("BackingPlayer::process");
            player.process(out.block().subBlock(at, n), transport, ladder);
        }
        played.shownPerBlock.push_back(player.shown());
        if (afterBlock) afterBlock(at + n);
    }
    for (std::uint64_t c = 0; c < channels; ++c) played.out.emplace_back(out.channel(c), out.channel(c) + frames);
    return played;
}

}  // namespace kv::test
