#pragma once

// What the app's audio side is wired to, for its tests: a core that records its calls, a
// settings store and calibration files in memory, a log that keeps its lines and a main
// queue whose jobs the test runs by hand.

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "kv/app/AppAudioLinks.h"

namespace kv::test {

/// Records every call; the audio thread's side into fixed storage, so that it allocates
/// nothing. Writes `outputLevel` to both outputs.
class RecordingCore final : public app::AudioCore {
public:
    struct Call {
        std::size_t frames = 0;
        std::size_t inputCount = 0;
        std::size_t midiCount = 0;
        float const* firstInput = nullptr;
        float firstSample = 0.0f;
    };
    struct Prepared {
        double sampleRate;
        std::size_t maxFrames, inputs, secondInputs, outputs;
    };

    void prepare(double sampleRate, std::size_t maxFrames, std::size_t inputs, std::size_t secondInputs,
                 std::size_t outputs) override {
        prepared.push_back({sampleRate, maxFrames, inputs, secondInputs, outputs});
    }
    void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames,
                 std::span<MidiEvent const> midi, Transport const*) noexcept override {
        if (callCount < calls.size())
            calls[callCount] = {frames, inputs.size(), midi.size(), inputs.empty() ? nullptr : inputs[0],
                                inputs.empty() || frames == 0 ? 0.0f : inputs[0][0]};
        ++callCount;
        for (float* output : outputs)
            for (std::size_t i = 0; i < frames; ++i) output[i] = outputLevel;
    }
    float inputGuardDb() const override { return guardDb; }
    std::int32_t latencySamples() const override { return latency; }

    std::vector<Prepared> prepared;
    std::array<Call, 16> calls{};
    std::size_t callCount = 0;
    float outputLevel = 0.5f;
    float guardDb = 0.0f;
    std::int32_t latency = 0;
};

/// The settings file in memory; the DEVICESETUP reader reads name="value" pairs.
class MemoryStore final : public app::AudioSettingsStore {
public:
    std::string get(std::string_view key) const override {
        auto const found = values.find(std::string(key));
        return found != values.end() ? found->second : std::string();
    }
    void set(std::string_view key, std::string value) override { values[std::string(key)] = std::move(value); }
    void save() override { ++saves; }
    std::optional<std::map<std::string, std::string>> xmlAttributes(std::string_view xml,
                                                                    std::string_view element) const override {
        std::string const text(xml);
        std::size_t const at = text.find("<" + std::string(element));
        if (at == std::string::npos) return std::nullopt;
        std::string const tag = text.substr(at, text.find('>', at) - at);
        std::map<std::string, std::string> attributes;
        std::regex const pair("([A-Za-z]+)=\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(tag.begin(), tag.end(), pair); it != std::sregex_iterator(); ++it)
            attributes[(*it)[1]] = (*it)[2];
        return attributes;
    }

    std::map<std::string, std::string> values;
    int saves = 0;
};

class MemoryCalibrationFiles final : public app::CalibrationFiles {
public:
    std::optional<audio::Calibration> read() override { return record; }
    void write(audio::Calibration const& written) override { records.push_back(written); }
    void writePhrase(std::span<float const> samples) override { phrases.emplace_back(samples.begin(), samples.end()); }

    std::optional<audio::Calibration> record;  ///< what the file holds at construction
    std::vector<audio::Calibration> records;
    std::vector<std::vector<float>> phrases;
};

class KeptLog final : public app::AudioLog {
public:
    struct Line {
        diag::Level level;
        std::string source, message;
        bool operator==(Line const&) const = default;
    };
    void log(diag::Level level, std::string_view source, std::string_view message) override {
        lines.push_back({level, std::string(source), std::string(message)});
    }
    std::vector<Line> lines;
};

/// The main queue: jobs wait until the test runs them. Posting is thread-safe.
class MainQueue {
public:
    app::PostJob poster() {
        return [this](std::function<void()> job) {
            if (beforePost) beforePost();
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        };
    }
    /// Runs the jobs queued so far; how many ran.
    int runAll() {
        std::deque<std::function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(jobs);
        }
        for (auto& job : taken) job();
        return static_cast<int>(taken.size());
    }
    /// Runs on the posting thread before the job is queued.
    std::function<void()> beforePost;

private:
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
};

}  // namespace kv::test
