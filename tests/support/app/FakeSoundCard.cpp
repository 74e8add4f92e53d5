/*
 * Plays the part of an audio device without hardware. A successful open fills in a device
 * description from the request and the scripted defaults, prepares the callback and keeps both;
 * from then on the test drives the callback through play, until close drops them.
 */
#include "FakeSoundCard.h"

#include <algorithm>
#include <thread>

namespace kv::test {

FakeSoundCard::~FakeSoundCard() = default;

std::optional<std::string> FakeSoundCard::open(app::DeviceRequest const& request, app::AudioCallback& newCallback) {
    // Closing comes first, so every open adds one to `closes`, and a scripted failure leaves no
    // stream open.
    close();
    requests.push_back(request);
    if (!openAnswers.empty()) {
        std::optional<std::string> answer = std::move(openAnswers.front());
        openAnswers.pop_front();
        if (answer) return answer;
    }
    app::OpenDevice opened;
    opened.driver = request.driver;
    opened.input = request.input;
    opened.output = request.output;
    opened.sampleRate = request.sampleRate > 0.0 ? request.sampleRate : deviceRate;
    // With the default of 256, a request for 0 frames gets 256, one for 8 gets 16 and one for 512
    // gets 512.
    opened.bufferSize = request.bufferSize > 0 ? std::max(request.bufferSize, 16) : deviceBufferSize;
    int const inputs = request.input.empty() ? 0 : deviceInputChannels;
    // Only channels the device has are counted: with two inputs, a request for 0, 1 and 5 gives 2.
    for (int channel : request.inputChannels)
        if (channel >= 0 && channel < inputs) ++opened.inputCount;
    for (int c = 1; c <= inputs; ++c) opened.inputChannels.push_back("Input " + std::to_string(c));
    opened.outputChannels = {"Output 1", "Output 2"};
    opened.sampleRates = {44100.0, 48000.0, 96000.0};
    opened.bufferSizes = {16, 32, 64, 128, 256, 512, 1024, 2048};
    callback = &newCallback;
    callback->prepare(opened);
    device = std::move(opened);
    lost = false;
    return std::nullopt;
}

void FakeSoundCard::close() {
    ++closes;
    device.reset();
    callback = nullptr;
}

std::size_t FakeSoundCard::takeMidi(std::span<MidiEvent> out) {
    std::size_t count = 0;
    while (count < out.size() && midiTaken < pendingMidi.size()) out[count++] = pendingMidi[midiTaken++];
    return count;
}

bool FakeSoundCard::play(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames) {
    if (!device || callback == nullptr) return false;
    callback->process(inputs, outputs, frames);
    return true;
}

bool FakeSoundCard::loseStream() {
    if (!device || lost || !onLost) return false;
    // Set before the report, since the handler may open a new stream, which clears it again.
    lost = true;
    std::thread driver([this] { onLost(); });
    driver.join();
    return true;
}

}  // namespace kv::test
