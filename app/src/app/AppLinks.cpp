/*
 * Connects the audio code's link interfaces to the plug-in core, the settings, the shared
 * calibration and the logger. Each method forwards its call, converting key types where needed,
 * and keeps no state of its own.
 */
#include "kv/app/AppLinks.h"

#include "kv/app/AppSettings.h"
#include "kv/app/XmlAttributes.h"
#include "kv/diag/Logger.h"
#include "kv/host/PluginCore.h"
#include "kv/host/SharedCalibration.h"

namespace kv::app {

void CoreAudioLink::prepare(double sampleRate, std::size_t maxFrames, std::size_t inputs,
                            std::size_t secondInputs, std::size_t outputs) {
    core.prepare(sampleRate, maxFrames, inputs, secondInputs, outputs);
}

// Since this is noexcept, an exception leaving the core here would end the program.
void CoreAudioLink::process(std::span<float const* const> inputs, std::span<float* const> outputs,
                            std::size_t frames, std::span<MidiEvent const> midi,
                            Transport const* transport) noexcept {
    core.process(inputs, outputs, frames, midi, transport);
}

float CoreAudioLink::inputGuardDb() const {
    return core.engine.inputGuard().correctionDb();
}

std::int32_t CoreAudioLink::latencySamples() const { return core.latencySamples(); }

std::string SettingsAudioLink::get(std::string_view key) const {
    return settings.get(std::string(key));
}

void SettingsAudioLink::set(std::string_view key, std::string value) {
    settings.set(std::string(key), value);
}

// The result is dropped on purpose, so a caller does not learn whether the settings were written.
void SettingsAudioLink::save() {
    (void)settings.save();
}

std::optional<std::map<std::string, std::string>> SettingsAudioLink::xmlAttributes(
    std::string_view xml, std::string_view element) const {
    // The qualifier is needed: inside this method the bare name finds the member itself, not the
    // free function.
    return app::xmlAttributes(xml, element);
}

std::optional<audio::Calibration> SharedCalibrationLink::read() {
    return sharedCalibration::read();
}

void SharedCalibrationLink::write(audio::Calibration const& record) {
    (void)sharedCalibration::write(record);
}

void SharedCalibrationLink::writePhrase(std::span<float const> samples) {
    sharedCalibration::writePhrase(samples);
}

void LoggerAudioLink::log(diag::Level level, std::string_view source, std::string_view message) {
    // Without a logger the message is dropped.
    if (logger) logger->log(level, source, message);
}

}  // namespace kv::app
