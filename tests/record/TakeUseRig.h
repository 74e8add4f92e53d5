#pragma once

// What the tests of playing, re-amping, importing and the page's requests share: a take
// player that stands in for the practice tools' one, takes made on disk with known audio,
// and a recorder over a temporary data root without a writer thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "RecorderRig.h"
#include "kv/assets/Wav.h"
#include "kv/record/TakePlayer.h"
#include "kv/record/Takes.h"
#include "kv/session/Session.h"

namespace kv::recordtest {

/// A take player whose audio thread is the test: commands wait in a ring of 16 until
/// `drain` takes them.
struct FakeTakePlayer : record::TakePlayer {
    struct Command {
        std::unique_ptr<AudioBuffer> buffer;  ///< null for a stop
        Mode mode = Mode::input;
        bool loop = false;
        std::uint64_t start = 0;
        std::uint64_t id = 0;
    };
    std::deque<Command> ring;
    std::uint64_t accepted = 0;
    std::uint64_t stops = 0;
    Command playing;  ///< the last play command drained
    Shown showing;

    bool play(std::unique_ptr<AudioBuffer>& buffer, Mode mode, bool loop, std::uint64_t start) override {
        if (!buffer || buffer->frameCount() == 0 || ring.size() >= commandSlots) return false;
        start = std::min(start, buffer->frameCount() - 1);
        ring.push_back({std::move(buffer), mode, loop, start, ++accepted});
        return true;
    }
    std::uint64_t lastCommand() const noexcept override { return accepted; }
    void stop() override {
        ++stops;
        if (ring.size() < commandSlots) ring.push_back({});
    }
    Shown shown() const noexcept override { return showing; }

    /// The audio thread's turn: takes every queued command.
    void drain() {
        for (Command& command : ring) {
            if (!command.buffer) {
                showing.playing = false;
                continue;
            }
            playing = std::move(command);
            showing = {.playing = true,
                       .looping = playing.loop,
                       .toOutput = playing.mode == Mode::output,
                       .position = playing.start,
                       .length = playing.buffer->frameCount(),
                       .command = playing.id};
        }
        ring.clear();
    }
};

/// `frames` of a slow ramp per channel, channel c scaled by c + 1.
inline AudioBuffer rampAudio(std::uint64_t channels, std::uint64_t frames) {
    AudioBuffer audio(channels, frames);
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t i = 0; i < frames; ++i)
            audio.channel(c)[i] = float(c + 1) * 0.5f * std::sin(0.01f * float(i));
    return audio;
}

inline void writeFloatWav(std::filesystem::path const& path, AudioBuffer const& audio, double rate) {
    std::filesystem::create_directories(path.parent_path());
    std::string error;
    ASSERT_TRUE(writeWav(path, audio.block(), rate, WavEncoding::Float32, error)) << error;
}

inline std::string fileBytes(std::filesystem::path const& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

/// A recorder over a temporary data root, its engine unprepared unless asked, with the
/// fake player; no writer thread.
struct TakeUseRig {
    Rig rig;
    std::shared_ptr<FakeTakePlayer> player = std::make_shared<FakeTakePlayer>();
    std::unique_ptr<record::Recorder> recorder;

    explicit TakeUseRig(bool build = true) {
        rig.options.player = player;
        if (build) make();
    }
    void make() { recorder = std::make_unique<record::Recorder>(*rig.engine, rig.options); }
    record::Takes takes() const { return record::Takes(rig.root / "Takes"); }
    std::filesystem::path folder() const { return rig.root / "Takes"; }

    /// A take of `kind` with di.wav (unless `di` is false) and processed.wav (unless
    /// `processed` is false) holding `frames` of ramp at `rate`.
    std::string makeTake(std::string name, double rate, std::uint64_t frames, bool di = true, bool processed = true,
                         record::TakeKind kind = record::TakeKind::recorded) {
        record::Take take;
        take.name = std::move(name);
        take.kind = kind;
        take.sampleRate = rate;
        take.frames = frames;
        take.created = 1700000000.0 + double(takes().list().size());
        std::string error;
        EXPECT_TRUE(takes().create(take, error)) << error;
        if (di) writeFloatWav(takes().folderOf(take.id) / "di.wav", rampAudio(1, frames), rate);
        if (processed) writeFloatWav(takes().folderOf(take.id) / "processed.wav", rampAudio(2, frames), rate);
        return take.id;
    }
};

}  // namespace kv::recordtest
