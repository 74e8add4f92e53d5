#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kv/audio/Calibration.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/Transport.h"
#include "kv/diag/Level.h"

namespace kv::app {

// The services the app's audio side is wired to by the app's entry point: the plug-in
// core, the settings file, the main-thread queue, the shared calibration files and the
// shared log. Each is a narrow face, so that the audio side is built and tested on its
// own and the entry point adapts the real objects to it.

/// The engine host that the audio callback drives.
class AudioCore {
public:
    virtual ~AudioCore() = default;
    /// Main thread, with no stream running: sizes the core for calls of at most
    /// maxFrames frames.
    virtual void prepare(double sampleRate, std::size_t maxFrames, std::size_t inputs, std::size_t secondInputs,
                         std::size_t outputs) = 0;
    /// Audio thread: runs the engine and writes every sample of both outputs; no lock, no
    /// allocation. frames is at most the prepared maximum; midi offsets count from the
    /// call's start; a null transport lets the engine keep its own.
    virtual void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames,
                         std::span<MidiEvent const> midi, Transport const* transport) noexcept = 0;
    /// Main thread: the engine's input-guard correction now in force, dB, at most 0.
    virtual float inputGuardDb() const = 0;
    /// Main thread: the latency the rig adds, in samples, as last reported.
    virtual std::int32_t latencySamples() const { return 0; }
};

/// The app's key/value settings file. Main thread.
class AudioSettingsStore {
public:
    virtual ~AudioSettingsStore() = default;
    /// The stored text; empty when the key is missing.
    virtual std::string get(std::string_view key) const = 0;
    /// Replaces the value in memory.
    virtual void set(std::string_view key, std::string value) = 0;
    /// Writes the settings file; the outcome is the store's business.
    virtual void save() = 0;
    /// The attributes of the first element with that name in an XML text; nothing when
    /// there is none.
    virtual std::optional<std::map<std::string, std::string>> xmlAttributes(std::string_view xml,
                                                                            std::string_view element) const = 0;
};

/// calibration.json and levelling-phrase.wav, shared with the plug-in. Main thread.
class CalibrationFiles {
public:
    virtual ~CalibrationFiles() = default;
    /// Nothing when there is no readable record.
    virtual std::optional<audio::Calibration> read() = 0;
    /// Replace the files; callers do not look at the outcome.
    virtual void write(audio::Calibration const& record) = 0;
    virtual void writePhrase(std::span<float const> samples) = 0;
};

/// The process-wide log. Main thread here.
class AudioLog {
public:
    virtual ~AudioLog() = default;
    virtual void log(diag::Level level, std::string_view source, std::string_view message) = 0;
};

/// Queues a job on the main thread and returns at once; callable from any thread.
using PostJob = std::function<void(std::function<void()>)>;

}  // namespace kv::app
