#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// Takes mains hum (a 50 or 60 Hz fundamental and up to 40 harmonics) off a mono guitar
/// signal. The hum is modelled as a sum of harmonics of one tracked fundamental whose
/// amplitudes and phases are learnt only while the player is silent; the model is then
/// subtracted from every sample, so the hum also leaves from under the notes. With
/// "detect" on, the silences are also judged for which mains is present.
///
/// Threads: prepare on the control thread; reset and process on the audio thread (no
/// allocation); read on the main thread while process runs (copies two atomic floats).
class HumFilter {
public:
    static constexpr std::size_t maxHarmonics = 40;

    static ModuleInfo const info;
    static std::array<std::string_view, 4> const tags;
    static std::array<std::string_view, 3> const heardChoices;
    static std::array<ReadingSpec, 2> const readingSpecs;

    struct Params {
        FloatParam mains{{.id = "mains",
                          .name = "Mains",
                          .min = 50,
                          .max = 60,
                          .step = 10,
                          .defaultValue = 50,
                          .unit = ParamUnit::hertz,
                          .flags = {.followsMainsHum = true},
                          .decimals = 0}};
        BoolParam detect{{.id = "detect", .name = "Auto", .defaultValue = 1}};
    };

    /// Finds the quiet floor of a power signal: the level of the quietest stretch that
    /// stayed within 1.5 dB for 0.2 s, or of any stretch steady for 1 s.
    struct QuietLevel {
        double alpha = 0.0;
        std::uint64_t steadyAfter = 1;
        std::uint64_t settleAfter = 1;
        double fast = 0.0;
        double slow = 0.0;
        double floor = 0.0;
        double runMin = 0.0;
        double runMax = 0.0;
        double candidate = 0.0;
        std::uint64_t runLength = 0;

        void prepare(double rate) noexcept;
        void reset() noexcept;
        void push(double power) noexcept;
        /// The floor times 1.4125 (+inf while the floor is unknown).
        double ceiling() const noexcept { return floor * 1.4125; }
        bool quiet() const noexcept { return slow <= ceiling(); }
    };

    /// Judges 0.1 s windows of quiet input for the 50 Hz or the 60 Hz family of the first
    /// three harmonics, and believes a mains after 4 agreeing windows (8 to change).
    struct MainsListener {
        struct Resonator {
            double c = 0.0;
            double s1 = 0.0;
            double s2 = 0.0;
        };
        std::array<Resonator, 6> resonators{};  // 50, 100, 150, 60, 120, 180 Hz
        std::uint64_t windowLength = 1;
        std::uint64_t count = 0;
        double energy = 0.0;
        std::int32_t lastVerdict = 0;
        std::int32_t run = 0;
        std::int32_t believed = 0;

        void prepare(double rate) noexcept;
        void reset() noexcept;
        void interrupt() noexcept;
        void listen(double x) noexcept;
        /// 0, 50 or 60 for the window so far.
        std::int32_t judge() const noexcept;
    };

    Params params;

    // Control thread.
    void prepare(ProcessSpec const& spec);

    // Audio thread.
    void reset() noexcept;
    void process(ProcessContext& context) noexcept;
    /// One sample toward the target mains (50 or 60).
    float processSample(float x, int target) noexcept;
    /// Rebuilds the model, empty, for `hz` (50 or 60).
    void changeMains(int hz) noexcept;
    void learn(double residual, std::array<double, maxHarmonics> const& cosines,
               std::array<double, maxHarmonics> const& sines) noexcept;
    void limitEstimate() noexcept;
    void publish() noexcept;

    // Any thread (the tracked value only from the audio thread or a test).
    void read(std::span<float> out) const;
    double trackedMainsHz() const noexcept;
    std::uint64_t harmonicCount() const noexcept { return harmonics; }
    int mainsInUse() const noexcept { return inUse; }

private:
    struct Model {
        std::array<double, maxHarmonics> a{};
        std::array<double, maxHarmonics> b{};
        double power = 0.0;
        double omega = 0.0;
    };

    double rate = 48000.0;
    double weightStep = 0.0;
    double frequencyStep = 0.0;
    double fadeInStep = 0.0;
    double staleFadeStep = 0.0;
    double switchFadeStep = 0.0;
    std::uint64_t staleAfter = 1;
    std::uint64_t recoverAfter = 1;
    std::uint64_t residualPatience = 1;
    std::uint64_t snapshotInterval = 1;
    std::uint64_t publishInterval = 1;
    int chosenMains = 50;
    bool detectOn = true;
    int inUse = 50;
    std::uint64_t harmonics = 1;
    std::uint64_t tracked = 1;
    double lowestOmega = 0.0;
    double highestOmega = 0.0;
    double phase = 0.0;
    Model model;
    Model newer;
    Model older;
    QuietLevel inputLevel;
    QuietLevel residualLevel;
    MainsListener listener;
    double gain = 1.0;
    bool wasAdapting = false;
    bool stale = false;
    std::uint64_t sinceAdapting = 0;
    std::uint64_t adaptingWhileStale = 0;
    std::uint64_t residualLoud = 0;
    std::uint64_t snapshotCountdown = 0;
    std::uint64_t publishCountdown = 0;
    std::atomic<float> heard{0.0f};
    std::atomic<float> humRemovedDb{-100.0f};
};

}  // namespace kv::modules
