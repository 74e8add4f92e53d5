/*
 * Adapters that let the audio side, which knows only abstract faces, work with the app's concrete
 * objects. Each derives from one face, so a call through that face lands in an override here. The
 * core and settings adapters borrow their object by reference, the logger one shares ownership,
 * and the calibration one holds no state.
 */
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/app/AppAudioLinks.h"

namespace kv::diag {
// A declaration is enough for a reference or shared_ptr member; code that calls into the class
// needs its full header.
class Logger;
}
namespace kv::host {
class PluginCore;
}

/// The real objects behind the faces the app's audio side is wired to: the plug-in core,
/// the settings file, the shared calibration files and the shared log.
namespace kv::app {

class SettingsStore;

class CoreAudioLink final : public AudioCore {
public:
    explicit CoreAudioLink(host::PluginCore& core) : core(core) {}
    void prepare(double sampleRate, std::size_t maxFrames, std::size_t inputs, std::size_t secondInputs,
                 std::size_t outputs) override;
    // Runs on the audio thread; being noexcept, an exception that escapes it ends the process.
    void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames,
                 std::span<MidiEvent const> midi, Transport const* transport) noexcept override;
    float inputGuardDb() const override;
    // Replaces the face's default, which reports 0.
    std::int32_t latencySamples() const override;

private:
    // Borrowed: the core must outlive this adapter.
    host::PluginCore& core;
};

class SettingsAudioLink final : public AudioSettingsStore {
public:
    explicit SettingsAudioLink(SettingsStore& settings) : settings(settings) {}
    // SettingsStore takes its keys as std::string, so a view has to be copied into one before the
    // lookup.
    std::string get(std::string_view key) const override;
    void set(std::string_view key, std::string value) override;
    // Returns nothing, so the bool from SettingsStore::save cannot reach the audio side.
    void save() override;
    std::optional<std::map<std::string, std::string>> xmlAttributes(std::string_view xml,
                                                                    std::string_view element) const override;

private:
    SettingsStore& settings;
};

class SharedCalibrationLink final : public CalibrationFiles {
public:
    std::optional<audio::Calibration> read() override;
    void write(audio::Calibration const& record) override;
    void writePhrase(std::span<float const> samples) override;
};

class LoggerAudioLink final : public AudioLog {
public:
    explicit LoggerAudioLink(std::shared_ptr<diag::Logger> logger) : logger(std::move(logger)) {}
    void log(diag::Level level, std::string_view source, std::string_view message) override;

private:
    // Shared, so the logger lives at least as long as this adapter.
    std::shared_ptr<diag::Logger> logger;
};

}  // namespace kv::app
