/*
 * Reads the open card and reopens it with temporary choices beside the stored settings: an input
 * to listen to, or a buffer size on trial. Each trial sets its member first and then calls open();
 * ending it clears the member and opens again. useInput and keepBufferSize also store and save the
 * result before they reopen.
 */
#include <algorithm>

#include "kv/app/AppAudio.h"
#include "kv/base/Json.h"

namespace kv::app {

// The calibrator's device: each reopen goes through `open`, so it also refreshes the
// silence reason, the mute, the log and the "audio.changed" notification.

std::vector<std::string> AppAudio::inputs() {
    std::optional<OpenDevice> const current = card.current();
    if (!current) return {};
    for (audio::DriverDevices const& driver : card.scan())
        if (driver.driver == current->driver) return driver.inputs;
    return {};
}

std::vector<std::string> AppAudio::listen(std::string const& input) {
    listenInput = input;
    listening.store(true);
    open();
    std::optional<OpenDevice> const current = card.current();
    // Success needs the card to report exactly the wanted input. A card that opened with another
    // one counts as a failure, and the earlier choice is opened again.
    if (current && openError.empty() && current->input == input) {
        std::vector<std::string> names = current->inputChannels;
        if (names.size() > InputProbe::peakChannels) names.resize(InputProbe::peakChannels);
        return names;
    }
    listenInput.reset();
    open();
    listening.store(false);
    return {};
}

void AppAudio::storeSettings(audio::Settings const& next) {
    // Through the reader, so that the stored value is what a restart would read.
    stored = audio::Settings::fromJson(next.toJson());
    save();
}

void AppAudio::useInput(std::string const& input, int channel) {
    listenInput.reset();
    audio::Settings next = stored.value_or(audio::Settings{});
    if (std::optional<OpenDevice> const current = card.current()) next.driver = current->driver;
    next.input = input;
    next.inputChannels = {channel};
    storeSettings(next);
    open();
    // The flag falls only after the reopen, so it still covers the change of device.
    listening.store(false);
}

void AppAudio::stopListening() {
    listenInput.reset();
    open();
    listening.store(false);
}

std::vector<int> AppAudio::bufferSizes() {
    std::optional<OpenDevice> const current = card.current();
    return current ? current->bufferSizes : std::vector<int>{};
}

void AppAudio::tryBufferSize(int size) {
    trialBufferSize = size;
    open();
}

void AppAudio::keepBufferSize(int size) {
    trialBufferSize = 0;
    audio::Settings next = stored.value_or(audio::Settings{});
    next.bufferSize = size;
    stored = next;
    save();
    open();
}

void AppAudio::endBufferTrials() {
    trialBufferSize = 0;
    dropCurrentSize = true;
    open();
}

double AppAudio::sampleRate() {
    std::optional<OpenDevice> const current = card.current();
    // The fallback keeps the result above zero when no card is open or the card reports no rate.
    return current && current->sampleRate > 0.0 ? current->sampleRate : 48000.0;
}

bool AppAudio::quickBufferSearch() { return card.quickBufferSearch(); }

// A negative count, which the page's device state shows as null, becomes 0 here.
std::int64_t AppAudio::driverDropouts() { return std::max<std::int64_t>(card.dropouts(), 0); }

}  // namespace kv::app
