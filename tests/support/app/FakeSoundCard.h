#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kv/app/SoundCard.h"

namespace kv::test {

/// A scripted sound card for tests of the app's audio side: `scan` answers `drivers`, each
/// `open` takes the next scripted answer, the test runs the callback itself with `play`,
/// and `loseStream` reports a loss from another thread, as a driver would. Main-thread
/// members as on the real card; `play` and `takeMidi` may run on any one thread.
class FakeSoundCard final : public app::SoundCard {
public:
    // The script.
    std::vector<audio::DriverDevices> drivers;
    /// Answers of the coming opens, first first: a text fails that open; when none is left,
    /// opens succeed.
    std::deque<std::optional<std::string>> openAnswers;
    /// Granted when a request leaves them to the device.
    double deviceRate = 48000.0;
    int deviceBufferSize = 256;
    /// Channels of every input device: `inputChannels` of the description names them.
    int deviceInputChannels = 2;
    /// Driver latencies in frames of every opened stream.
    int deviceInputLatency = 0;
    int deviceOutputLatency = 0;
    std::int64_t dropoutCount = 0;
    bool quickSearch = true;
    std::vector<std::string> midiSources;
    /// Events the next `takeMidi` hands out (as many as fit).
    std::vector<MidiEvent> pendingMidi;

    // What the card was asked.
    std::vector<app::DeviceRequest> requests;  ///< every open, in order
    int closes = 0;
    std::vector<std::string> listened;         ///< the last `listenToMidi`
    int reportedLatency = -1;                  ///< the last `reportLatency`

    ~FakeSoundCard() override;

    std::vector<audio::DriverDevices> scan() override { return drivers; }
    std::optional<std::string> open(app::DeviceRequest const& request, app::AudioCallback& callback) override;
    void close() override;
    std::optional<app::OpenDevice> current() const override { return device; }
    std::int64_t dropouts() const override { return device ? dropoutCount : -1; }
    bool quickBufferSearch() const override { return quickSearch; }
    std::vector<std::string> midiInputs() override { return midiSources; }
    void listenToMidi(std::vector<std::string> const& names) override { listened = names; }
    void reportLatency(int frames) override { reportedLatency = frames; }
    std::size_t takeMidi(std::span<MidiEvent> out) override;

    /// Runs the open stream's callback once with these inputs; the two outputs receive
    /// `frames` samples each. False when no stream is open.
    bool play(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames);
    /// Reports the open stream as lost through `onLost`, on a thread of its own (joined
    /// before returning), at most once per opened stream. False when nothing was reported.
    bool loseStream();
    /// Reports a loss from a thread of its own and returns at once, so that the report
    /// may still be running when the card is closed: `close` (like a real driver's) waits
    /// for it, and sets `closing` before it waits. False when nothing was reported.
    bool loseStreamInBackground();
    /// Set by every `close`, before it waits for a loss report in flight.
    std::atomic<bool> closing{false};

private:
    std::optional<app::OpenDevice> device;
    app::AudioCallback* callback = nullptr;
    bool lost = false;
    std::thread reporter;
    std::size_t midiTaken = 0;
};

}  // namespace kv::test
