#pragma once

// The system sound card with every callback of the app's audio side inside an
// audio-thread scope, on the driver's thread, and the start of each callback timed there.
// Its MIDI is on JACK too, so that a JACK server's clients and restarts reach the MIDI side.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/app/SoundCard.h"
#include "kv/rt/Clock.h"

namespace kv::test {

class GuardedCard final : public app::SoundCard, private app::AudioCallback {
public:
    /// The callbacks whose start is kept; later ones are counted only.
    static constexpr std::size_t timedCallbacks = 8192;

    GuardedCard() : card(app::systemSoundCard({app::MidiApi::jack})) {
        card->onLost = [this] {
            if (onLost) onLost();
        };
    }
    ~GuardedCard() override { card->close(); }

    std::vector<audio::DriverDevices> scan() override { return card->scan(); }
    std::optional<std::string> open(app::DeviceRequest const& request, app::AudioCallback& inner) override {
        card->close();  // the stream that runs reads `callback`
        callback = &inner;
        return card->open(request, *this);
    }
    void close() override { card->close(); }
    std::optional<app::OpenDevice> current() const override { return card->current(); }
    std::int64_t dropouts() const override { return card->dropouts(); }
    bool quickBufferSearch() const override { return card->quickBufferSearch(); }
    std::vector<std::string> midiInputs() override { return card->midiInputs(); }
    void listenToMidi(std::vector<std::string> const& names) override { card->listenToMidi(names); }
    std::size_t takeMidi(std::span<MidiEvent> out) override { return card->takeMidi(out); }
    void reportLatency(int frames) override { card->reportLatency(frames); }

    /// The start times (steady clock, nanoseconds) of the callbacks so far, oldest first.
    /// Read once the stream is closed, or tolerate a last entry that is still being written.
    std::vector<std::int64_t> starts() const {
        std::size_t const count = std::min<std::size_t>(calls.load(), timedCallbacks);
        return {startTimes.begin(), startTimes.begin() + static_cast<std::ptrdiff_t>(count)};
    }

    std::atomic<std::uint64_t> violations{0};
    std::atomic<int> calls{0};

private:
    void prepare(app::OpenDevice const& device) override { callback->prepare(device); }
    void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames) override {
        std::int64_t const start = rt::nowNanoseconds();
        AudioThreadScope audio("AppAudio::process");
        callback->process(inputs, outputs, frames);
        violations.fetch_add(audio.violations());
        auto const index = static_cast<std::size_t>(calls.load(std::memory_order_relaxed));
        if (index < timedCallbacks) startTimes[index] = start;
        calls.fetch_add(1, std::memory_order_release);
    }

    std::unique_ptr<app::SoundCard> card;
    app::AudioCallback* callback = nullptr;
    std::array<std::int64_t, timedCallbacks> startTimes{};
};

}  // namespace kv::test
