// The sound card's audio library: RtAudio 5.2 behind the AudioApi seam (but for JACK, see
// JackAudioApi.cpp). RtAudio 5.2 reports errors by exception until a stream is open, then
// through one plain error function without user data, so a static pointer names the live
// stream's receiver.

#include <RtAudio.h>

#include <array>
#include <atomic>
#include <utility>

#include "kv/app/AudioDriver.h"

namespace kv::app {

namespace {

// Maps RtAudio's API identifiers to the names shown to the user. An API without a row is left out
// of `namedApis`, so it can be neither listed nor connected.
constexpr std::array<std::pair<RtAudio::Api, char const*>, 7> displayNames{{
    {RtAudio::MACOSX_CORE, "CoreAudio"},
    {RtAudio::LINUX_ALSA, "ALSA"},
    {RtAudio::UNIX_JACK, "JACK"},
    {RtAudio::LINUX_PULSE, "PulseAudio"},
    {RtAudio::WINDOWS_ASIO, "ASIO"},
    {RtAudio::WINDOWS_WASAPI, "Windows Audio"},
    {RtAudio::WINDOWS_DS, "DirectSound"},
}};

// Keeps RtAudio's own order of compiled APIs, not the table's. `apis` and `connect` both build on
// this list, which is what makes an index from one valid in the other.
std::vector<std::pair<RtAudio::Api, std::string>> namedApis() {
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    std::vector<std::pair<RtAudio::Api, std::string>> apis;
    for (RtAudio::Api api : compiled)
        for (auto const& [known, name] : displayNames)
            if (api == known) apis.emplace_back(api, name);
    return apis;
}

/// The receiver of the one live stream's errors (the app opens one stream at a time).
std::atomic<StreamErrors*> liveErrors{nullptr};

// Driver, system and thread errors count as losing the stream. Types not named here, such as an
// invalid parameter, become `other`.
StreamError kindOf(RtAudioError::Type type) {
    switch (type) {
        case RtAudioError::WARNING:
        case RtAudioError::DEBUG_WARNING:
            return StreamError::warning;
        case RtAudioError::DRIVER_ERROR:
        case RtAudioError::SYSTEM_ERROR:
        case RtAudioError::THREAD_ERROR:
            return StreamError::loss;
        default:
            return StreamError::other;
    }
}

void onRtError(RtAudioError::Type type, std::string const& text) {
    // The pointer is loaded once, so the test and the call use the same receiver. With no live
    // stream the error is dropped.
    if (StreamErrors* errors = liveErrors.load()) errors->streamError(kindOf(type), text);
}

// Wraps one RtAudio object and lets none of the exceptions caught here out: a failure becomes an
// error text, a call to the receiver, or a neutral value such as 0 or an empty list.
class RtAudioApi final : public AudioApi {
public:
    explicit RtAudioApi(std::unique_ptr<RtAudio> rt) : audio(std::move(rt)) {}

    ~RtAudioApi() override {
        // Detached first, so errors raised while the library shuts down do not reach a receiver
        // that may be going away.
        forgetErrors();
        try {
            audio.reset();
        } catch (...) {
        }
    }

    // Device ids are the indexes 0 to count - 1, as RtAudio 5.2 numbers them.
    std::vector<DriverDevice> devices() override {
        std::vector<DriverDevice> list;
        unsigned count = 0;
        try {
            count = audio->getDeviceCount();
        } catch (...) {
            return list;
        }
        for (unsigned id = 0; id < count; ++id) {
            DriverDevice device;
            device.id = id;
            try {
                RtAudio::DeviceInfo const info = audio->getDeviceInfo(id);
                device.probed = info.probed;
                device.name = info.name;
                device.inputChannels = info.inputChannels;
                device.outputChannels = info.outputChannels;
                device.isDefaultInput = info.isDefaultInput;
                device.isDefaultOutput = info.isDefaultOutput;
                device.sampleRates = info.sampleRates;
                device.preferredRate = info.preferredSampleRate;
            } catch (...) {
                // A device that throws is still listed, marked as not probed, so one bad device
                // neither hides the rest nor shifts their positions.
                device.probed = false;
            }
            list.push_back(std::move(device));
        }
        return list;
    }

    // Returns nothing on success and the error text on failure. `frames` is the wanted buffer size
    // going in and may be changed by RtAudio to the size really used. `errors` must outlive the
    // stream, since only its address is kept.
    std::optional<std::string> openStream(StreamSetup const& setup, unsigned& frames, StreamCallback callback,
                                          void* user, StreamErrors& errors) override {
        RtAudio::StreamParameters output{setup.outputDevice, setup.outputChannels, 0};
        RtAudio::StreamParameters input{setup.inputDevice, setup.inputChannels, setup.firstInput};
        RtAudio::StreamOptions options;
        // Non-interleaved means each channel's samples lie together: with 64 frames in stereo, 0
        // to 63 are the first channel and 64 to 127 the second.
        options.flags = RTAUDIO_NONINTERLEAVED | RTAUDIO_SCHEDULE_REALTIME;
        options.numberOfBuffers = 0;
        options.streamName = setup.name;
        options.priority = 0;
        // Set before opening, so the receiver is in place by the time RtAudio can call
        // `onRtError`.
        liveErrors.store(&errors);
        ownErrors = &errors;
        try {
            // A null input parameter asks for an output-only stream.
            audio->openStream(&output, setup.inputChannels > 0 ? &input : nullptr, RTAUDIO_FLOAT32, setup.sampleRate,
                              &frames, callback, user, &options, &onRtError);
        } catch (RtAudioError const& error) {
            forgetErrors();
            return error.getMessage();
        } catch (std::exception const& error) {
            forgetErrors();
            return std::string(error.what());
        }
        return std::nullopt;
    }

    void startStream() override {
        try {
            audio->startStream();
        } catch (RtAudioError const& error) {
            // There is no return value, so a failed start is reported to the same receiver as
            // errors of a running stream.
            if (ownErrors != nullptr) ownErrors->streamError(kindOf(error.getType()), error.getMessage());
        } catch (std::exception const& error) {
            if (ownErrors != nullptr) ownErrors->streamError(StreamError::other, error.what());
        }
    }

    void stopStream() override {
        try {
            audio->stopStream();
        } catch (...) {
        }
    }

    void closeStream() override {
        // Done before closing, so complaints about the closing itself are not reported as stream
        // errors.
        forgetErrors();
        try {
            audio->closeStream();
        } catch (...) {
        }
    }

    bool isStreamOpen() override { return audio->isStreamOpen(); }
    bool isStreamRunning() override { return audio->isStreamRunning(); }

    unsigned streamRate() override {
        try {
            return audio->getStreamSampleRate();
        } catch (...) {
            // 0 stands for a rate that could not be read, for instance when no stream is open.
            return 0;
        }
    }

    long streamLatency() override {
        try {
            return audio->getStreamLatency();
        } catch (...) {
            return 0;
        }
    }

private:
    void forgetErrors() {
        if (ownErrors == nullptr) return;
        // A failed exchange overwrites its expected value, hence the copy. The global is cleared
        // only if it still names this object's receiver: if a second object has opened a stream
        // since, that one keeps its errors.
        StreamErrors* expected = ownErrors;
        liveErrors.compare_exchange_strong(expected, nullptr);
        ownErrors = nullptr;
    }

    std::unique_ptr<RtAudio> audio;
    StreamErrors* ownErrors = nullptr;
};

class RtAudioSystem final : public AudioSystem {
public:
    std::vector<std::string> apis() override {
        std::vector<std::string> names;
        for (auto const& api : namedApis()) names.push_back(api.second);
        return names;
    }

    // Null covers an index past the list and a library object that cannot be built. JACK takes its
    // own implementation and never reaches RtAudio here.
    std::unique_ptr<AudioApi> connect(std::size_t index) override {
        auto const apis = namedApis();
        if (index >= apis.size()) return nullptr;
        if (apis[index].first == RtAudio::UNIX_JACK) return jackAudioApi();
        try {
            auto audio = std::make_unique<RtAudio>(apis[index].first);
            // Stops RtAudio from printing warnings to stderr.
            audio->showWarnings(false);
            return std::make_unique<RtAudioApi>(std::move(audio));
        } catch (...) {
            return nullptr;
        }
    }
};

}  // namespace

std::unique_ptr<AudioSystem> rtAudioSystem() { return std::make_unique<RtAudioSystem>(); }

}  // namespace kv::app
