#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/Fft.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// Watches its input for acoustic feedback (a pure tone whose level climbs smoothly) and
/// places up to three narrow notches on the howls it finds. A notch deepens while its
/// howl persists, lets go once the howl has stayed away for the release time, and is
/// then watched for ten seconds so that a returning howl is cut again at once.
///
/// The analysis front end, the notch filters and the plumbing live in
/// FeedbackSuppressor.cpp; the howl detection and the slot decisions in
/// HowlDetection.cpp. The analysis always sees the unprocessed input.
///
/// Threads: prepare on the control thread (the only allocation); reset and process on
/// the audio thread; read from any thread (copies one atomic float).
class FeedbackSuppressor {
public:
    static ModuleInfo const info;
    static std::array<std::string_view, 3> const tags;
    static std::array<ReadingSpec, 1> const readingSpecs;

    struct Params {
        FloatParam depth{{.id = "depth",
                          .name = "Depth",
                          .min = 6,
                          .max = 40,
                          .defaultValue = 30,
                          .unit = ParamUnit::decibels}};
        FloatParam release{{.id = "release",
                            .name = "Release",
                            .min = 0.5f,
                            .max = 30,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 1.5f,
                            .unit = ParamUnit::seconds}};
    };

    enum class SlotState : std::uint8_t { free = 0, cutting = 1, releasing = 2, watching = 3 };

    struct Section {
        double a1 = 0.0, a2 = 0.0, a3 = 0.0, k = 0.0;
        double ic1 = 0.0, ic2 = 0.0;
    };

    struct Notch {
        SlotState state = SlotState::free;
        float hz = 0.0f;
        std::uint64_t bin = 0;
        float armLevel = 0.0f;
        float depthDb = 0.0f;
        std::uint64_t heldFrames = 0;
        std::uint64_t absentFrames = 0;
        std::uint64_t watchedFrames = 0;
        bool replace = false;
        float gain = 0.0f;
        float target = 0.0f;
        Section a;
        Section b;
    };

    /// How one bin's level moved over the last analyses (dB).
    struct Growth {
        float rise = 0.0f;
        float wobble = 0.0f;
        float earlyRise = 0.0f;
        float lateRise = 0.0f;
        float maxStep = 0.0f;
    };

    Params params;

    // Control thread.
    void prepare(ProcessSpec const& spec);

    // Audio thread.
    void reset() noexcept;
    void process(ProcessContext& context) noexcept;
    void feed(float x) noexcept;
    void analyse() noexcept;
    void publish() noexcept;
    // Howl detection and slot decisions.
    void updateNotches() noexcept;
    void findHowls() noexcept;
    void engage(std::uint64_t bin) noexcept;
    void hold(Notch& slot, std::uint64_t bin, float hz, bool fresh) noexcept;
    bool climbsBack(Notch const& slot) const noexcept;
    void retarget(Notch& slot) const noexcept;
    float level(std::uint64_t bin) const noexcept;
    float past(std::uint64_t bin, std::uint64_t ago) const noexcept;
    Growth growth(std::uint64_t bin, std::uint64_t n) const noexcept;
    bool isPeak(std::uint64_t bin) const noexcept;
    bool peakAround(std::uint64_t bin) const noexcept;
    float peakOffset(std::uint64_t bin) const noexcept;
    bool standsOut(std::uint64_t bin) const noexcept;
    bool isPure(std::uint64_t bin) const noexcept;
    bool nearNotch(std::uint64_t bin) const noexcept;

    // Any thread.
    void read(std::span<float> out) const;
    std::uint32_t activeNotchCount() const noexcept {
        return static_cast<std::uint32_t>(activeCount.load(std::memory_order_relaxed));
    }
    /// Audio thread or tests.
    float notchHz(std::size_t i) const noexcept;
    float notchDepthDb(std::size_t i) const noexcept;

    // Geometry, for tests and tools.
    std::uint64_t frameSize() const noexcept { return frameLength; }
    std::uint64_t hopLength() const noexcept { return hop; }
    std::uint64_t decimation() const noexcept { return factor; }
    double binHz() const noexcept { return binWidth; }
    std::uint64_t lowestAnalysedBin() const noexcept { return lowestBin; }
    std::uint64_t highestAnalysedBin() const noexcept { return highestBin; }
    std::uint64_t frameCount(std::size_t i) const noexcept { return frameCounts[i]; }
    std::uint64_t historyRows() const noexcept { return rows; }
    float stepLimitDb() const noexcept { return stepLimit; }

private:
    struct AntiAlias {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        float s1 = 0.0f, s2 = 0.0f;
    };

    /// One notch slot on one sample; returns whether it touched the sample.
    bool runSlot(Notch& slot, double& x) noexcept;
    float cutFor(float depthDb) const noexcept;

    double rate = 48000.0;
    float depth = 30.0f;
    float release = 1.5f;
    float smoothing = 0.0f;
    std::uint64_t factor = 1;
    std::uint64_t decimationCount = 0;
    std::array<AntiAlias, 2> antiAlias{};
    dsp::Fft fft;
    std::uint64_t frameLength = 0;
    std::uint64_t hop = 0;
    double hopSeconds = 0.0;
    double binWidth = 0.0;
    std::vector<float> ring;
    std::uint64_t writePosition = 0;
    std::uint64_t sinceAnalysis = 0;
    std::vector<float> window;
    std::vector<float> frame;
    std::vector<float> re;
    std::vector<float> im;
    std::vector<float> spectrum;
    std::uint64_t lowestBin = 0;
    std::uint64_t highestBin = 0;
    std::vector<float> history;
    std::uint64_t rows = 0;
    std::uint64_t currentRow = 0;
    std::uint64_t filledRows = 0;
    std::vector<std::uint8_t> previousStreak;
    std::vector<std::uint8_t> nextStreak;
    std::vector<std::uint64_t> peakList;
    std::array<std::uint64_t, 9> frameCounts{};
    float stepLimit = 0.0f;
    std::array<Notch, 3> slots{};
    bool filtering = false;
    std::atomic<float> activeCount{0.0f};
};

}  // namespace kv::modules
