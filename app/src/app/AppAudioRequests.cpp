/*
 * Turns the page's audio requests into replies and logs how each opening of the card ended. A
 * settings change is merged into the stored settings, saved and, unless it concerns only the MIDI
 * inputs, followed by a reopen; the reply is the complete new state. Calibration requests go by
 * name to the step machine, and those that change it also notify the page. The finish request
 * passes its record on to the files and to the owner's callback.
 */
#include <cmath>

#include "kv/app/AppAudio.h"
#include "kv/base/Json.h"
#include "kv/protocol/Reply.h"
#include "kv/rt/Clock.h"

namespace kv::app {

using protocol::answer;
using protocol::failure;

namespace {

/// Frames in milliseconds to 0.1, halves away from zero; 0 without a rate.
double milliseconds(std::int64_t frames, double sampleRate) {
    // The negated test also catches a rate that is not a number, which a plain `<= 0.0` would let
    // through.
    if (!(sampleRate > 0.0)) return 0.0;
    // Scaling by 10000 and dividing by 10 keeps one decimal: 256 frames at 48000 Hz give 53.33,
    // rounded to 53, so 5.3 ms.
    return std::round(static_cast<double>(frames) / sampleRate * 10000.0) / 10.0;
}

// One buffer is counted for each direction and two for the round trip. With a buffer of 128, 64 in
// and 96 out at 48000 Hz, input is 192 frames or 4.0 ms, output 224 or 4.7 ms, and the round trip
// 416 or 8.7 ms. The round trip is computed from frames, not from the rounded parts. A negative
// dropout count becomes null.
json deviceJson(OpenDevice const& device, std::int32_t callbackSize, std::int64_t xruns, std::int32_t rigLatency) {
    std::int64_t const buffer = device.bufferSize;
    std::int64_t const in = device.inputLatency;
    std::int64_t const out = device.outputLatency;
    return {{"inputChannels", device.inputChannels},
            {"outputChannels", device.outputChannels},
            {"sampleRates", device.sampleRates},
            {"bufferSizes", device.bufferSizes},
            {"sampleRate", device.sampleRate},
            {"bufferSize", device.bufferSize},
            {"callbackSize", callbackSize},
            {"driverLatency", {{"input", device.inputLatency}, {"output", device.outputLatency}}},
            {"xruns", xruns < 0 ? json(nullptr) : json(xruns)},
            {"rigLatency", rigLatency},
            {"latencyMs",
             {{"input", milliseconds(buffer + in, device.sampleRate)},
              {"output", milliseconds(buffer + out, device.sampleRate)},
              {"roundTrip", milliseconds(2 * buffer + in + out, device.sampleRate)}}}};
}

/// The argument's member when it is there with the wanted type; a value of another type
/// counts as missing, so that no type error of the JSON library escapes a request.
template <typename T>
std::optional<T> memberOf(json const& argument, char const* key) {
    if (!argument.is_object()) return std::nullopt;
    auto const found = argument.find(key);
    if (found == argument.end()) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean()) return std::nullopt;
    } else {
        // Every type other than bool is checked as a string, so a number type would need a branch
        // of its own.
        if (!found->is_string()) return std::nullopt;
    }
    return found->template get<T>();
}

}  // namespace

json AppAudio::state() {
    json drivers = json::array();
    for (audio::DriverDevices const& driver : card.scan())
        drivers.push_back({{"name", driver.driver}, {"inputs", driver.inputs}, {"outputs", driver.outputs}});
    std::optional<OpenDevice> const device = card.current();

    // A copy is filled in for display; the stored settings stay as they are. The driver and input
    // come from the card only where the settings leave them empty, while the card's output, when
    // it has one, replaces the stored name.
    audio::Settings shown = stored.value_or(audio::Settings{});
    if (device) {
        if (shown.driver.empty()) shown.driver = device->driver;
        if (shown.input.empty()) shown.input = device->input;
        if (!device->output.empty()) shown.output = device->output;
    }
    json deviceState = nullptr;
    // Reading the largest callback also resets it, so each call with an open device reports the
    // peak since the last such call. Any caller of state() takes part in this.
    if (device) deviceState = deviceJson(*device, largestCallback.exchange(0), card.dropouts(), reportedLatency);
    return {{"drivers", std::move(drivers)},
            {"settings", shown.toJson()},
            {"midiInputs", audio::midiInputs(shown, midiSources)},
            {"device", std::move(deviceState)},
            {"silence", audio::silenceName(silenceReason)},
            {"separateClocks", audio::separateClocks(shown.driver, device ? device->input : std::string(),
                                                     device ? device->output : std::string())},
            {"error", openError.empty() ? json(nullptr) : json(openError)},
            {"notice", recovery == Recovery::retrying ? json(lostNotice)
                       : recovery == Recovery::back   ? json(backNotice)
                                                      : json(nullptr)}};
}

json AppAudio::change(json const& argument) {
    if (!argument.is_object()) return failure("'audio.set' needs an object of settings");
    // The keys of the current settings act as the list of accepted names: a key that is not among
    // them is ignored without an error.
    json settings = stored.value_or(audio::Settings{}).toJson();
    for (auto const& [key, value] : argument.items())
        if (settings.contains(key)) settings[key] = value;
    // A new driver lets the device choice pick its devices unless the page names them.
    if (argument.contains("driver")) {
        // A request with only a driver clears both devices; one with a driver and an input keeps
        // that input and clears just the output.
        if (!argument.contains("input")) settings["input"] = "";
        if (!argument.contains("output")) settings["output"] = "";
    }
    stored = audio::Settings::fromJson(settings);
    save();
    syncMidi();
    // A request holding only `midiInputsOff` leaves the sound running. Any other object, even an
    // empty one, reopens the card.
    if (!(argument.size() == 1 && argument.contains("midiInputsOff"))) open();
    return answer(state());
}

json AppAudio::calibrationState() const {
    return steps ? steps->state() : json(nullptr);
}

// Needs `steps` to exist; calibration() checks that before it gets here. The notification goes out
// before the reply is built.
json AppAudio::calibrationReply() {
    if (onCalibrationChange) onCalibrationChange();
    return answer(steps->state());
}

json AppAudio::calibration(std::string_view name, json const& argument) {
    if (!steps) return failure("the setup is not ready");
    if (name == "calibration.get") return answer(steps->state());
    if (name == "calibration.stop") {
        steps->stop();
        return calibrationReply();
    }
    if (name == "calibration.start") {
        std::optional<audio::Step> const step =
            audio::stepNamed(memberOf<std::string>(argument, "step").value_or(""));
        if (!step) return failure("'step' must be 'input', 'buffer', 'level' or 'quiet'");
        std::string const input = memberOf<std::string>(argument, "input").value_or("");
        calibrationChanges = 0;
        // Must be read before start(), which ends the running step even when it then refuses the
        // new one.
        bool const wasRunning = steps->step() != audio::Step::none;
        auto const refused = steps->start(*step, static_cast<double>(rt::nowNanoseconds()) * 1e-9, input);
        if (refused) {
            // The start ended the running step (and may have reopened the card) before it
            // failed: the page must hear that the step is gone.
            if (wasRunning && onCalibrationChange) onCalibrationChange();
            return failure(*refused);
        }
        return calibrationReply();
    }
    if (name == "calibration.finish") {
        // A missing or non-boolean `keep` counts as false. The record is written either way, but
        // the phrase is fetched and stored only when kept; otherwise the callback receives an
        // empty phrase.
        bool const keep = memberOf<bool>(argument, "keep").value_or(false);
        audio::Calibration const record = steps->finish(keep);
        files.write(record);
        std::vector<float> phrase;
        if (keep) {
            phrase = steps->phrase();
            files.writePhrase(phrase);
        }
        if (onCalibrated) onCalibrated(record, std::move(phrase));
        return calibrationReply();
    }
    return failure("not a setup request");
}

// The device names come from the last request, while the driver, rate, buffer and latencies come
// from the card. An opening error is reported first, whether or not a card is open.
void AppAudio::logOpened() {
    std::string const devices = lastRequest
                                    ? "'" + lastRequest->input + "' in, '" + lastRequest->output + "' out"
                                    : std::string("nothing");
    if (!openError.empty()) {
        logOnce(diag::Level::error, "could not open " + devices + ": " + openError);
        return;
    }
    std::optional<OpenDevice> const device = card.current();
    if (!device) {
        logOnce(diag::Level::warning, "no sound card is open");
        return;
    }
    std::string line = "opened " + device->driver + ": " + devices + ", " +
                       std::to_string(std::llround(device->sampleRate)) + " Hz, buffer " +
                       std::to_string(device->bufferSize) + ", driver latency " + std::to_string(device->inputLatency) +
                       " in, " + std::to_string(device->outputLatency) + " out (samples)";
    if (silenceReason != audio::Silence::none) line += ", input silent: " + std::string(audio::silenceName(silenceReason));
    logOnce(diag::Level::info, std::move(line));
}

// Only the last line is compared, by level and text: the sequence A, A, B, A is logged as A, B, A.
void AppAudio::logOnce(diag::Level level, std::string text) {
    // The device is checked every second: an attempt that ends as the one before (a
    // device that stays away) is not news.
    if (lastLine && lastLine->first == level && lastLine->second == text) return;
    logger.log(level, "audio", text);
    lastLine.emplace(level, std::move(text));
}

}  // namespace kv::app
