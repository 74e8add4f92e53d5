#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// Removes steady high-pitched whines (chargers, USB noise) from a mono guitar signal.
/// It listens only in the rests: a frame as quiet as the quietest stretch of the last ten
/// seconds is analysed (the whine detector: a radix-2 transform spread over the next
/// blocks by a work budget, power sums over 8 frames, a peak search), and a narrow,
/// prominent tone confirmed over four analyses in a row gets a narrow double notch that
/// then works on all the signal, notes included.
///
/// Threads: prepare on the control thread (the only allocation); reset and process on
/// the audio thread; read from any thread (copies one atomic float).
class WhineFilter {
public:
    static constexpr std::size_t slotCount = 32;
    static constexpr std::size_t maxNotched = 24;
    static constexpr std::size_t maxPeaks = 64;
    static constexpr std::size_t maxTones = 64;

    static ModuleInfo const info;
    static std::array<std::string_view, 4> const tags;
    static std::array<ReadingSpec, 1> const readingSpecs;

    struct Params {
        FloatParam lowest{{.id = "lowest",
                           .name = "Lowest",
                           .min = 500,
                           .max = 5000,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 1000,
                           .unit = ParamUnit::hertz}};
    };

    struct Peak {
        double frequency = 0.0;   ///< Hz
        float level = 0.0f;       ///< dB
        float prominence = 0.0f;  ///< dB over the local median
    };

    struct Tone {
        double frequency = 0.0;
        float level = 0.0f;
        float prominence = 0.0f;
        std::int32_t sightings = 0;
        std::int32_t misses = 0;
        std::int32_t slot = -1;
        bool active = false;
        bool seen = false;
    };

    Params params;

    // Control thread.
    void prepare(ProcessSpec const& spec);

    // Audio thread.
    void reset() noexcept;
    void process(ProcessContext& context) noexcept;
    void listen(std::span<float const> piece) noexcept;
    void cut(std::span<float const> in, std::span<float> out) noexcept;
    void endChunk() noexcept;
    void endHop() noexcept;
    bool dropBelowLowest() noexcept;
    void refreshActive() noexcept;
    bool startNotch(Tone& tone) noexcept;
    void releaseNotch(Tone& tone) noexcept;
    // The detector.
    void startFrame() noexcept;
    void work(long long units) noexcept;
    void transformSome() noexcept;
    void gatherSome() noexcept;
    void pickBlock() noexcept;
    void addPeak(Peak const& peak) noexcept;
    bool judge() noexcept;
    bool confirm() noexcept;

    // Any thread.
    void read(std::span<float> out) const;

    // Geometry and state, for tests and tools (audio thread or while stopped).
    std::uint64_t frameLength() const noexcept { return frameSize; }
    std::uint64_t hopLength() const noexcept { return hopSize; }
    std::uint64_t chunkLength() const noexcept { return chunkSize; }
    std::uint64_t historyLength() const noexcept { return history.size(); }
    std::uint64_t firstPeakBin() const noexcept { return firstTableBin + 4; }
    std::uint64_t tableEntries() const noexcept { return order.size(); }
    std::uint64_t workPerSample() const noexcept { return unitsPerSample; }
    std::span<Tone const> tones() const noexcept { return toneList; }

private:
    enum Stage : std::int32_t { idle = 0, transform = 1, gather = 2, pick = 3 };

    struct Section {
        double k = 0.0, c1 = 0.0, c2 = 0.0;
        double s1 = 0.0, s2 = 0.0;
    };
    struct Slot {
        Section first;
        Section second;
        double depth = 0.0;
        double targetDepth = 0.0;
        bool active = false;
    };

    void tune(Slot& slot, double hz) noexcept;

    double rate = 48000.0;
    float lowestHz = 1000.0f;
    std::uint64_t frameSize = 0;
    std::uint64_t hopSize = 0;
    std::uint64_t chunkSize = 0;
    double binWidth = 0.0;
    std::vector<float> ring;
    std::uint64_t writePosition = 0;
    std::vector<float> window;
    double chunkEnergy = 0.0;
    std::uint64_t chunkFill = 0;
    std::uint64_t chunksDone = 0;
    float loudest = 0.0f;
    float quietest = 0.0f;
    bool valid = true;
    float previousLoudest = 0.0f;
    bool previousValid = false;
    std::vector<float> history;
    std::uint64_t historyIndex = 0;
    // Detector.
    std::vector<float> re;
    std::vector<float> im;
    std::vector<float> cosines;
    std::vector<float> sines;
    std::int32_t stage = idle;
    std::uint64_t span = 0;
    std::uint64_t position = 0;
    long long budget = 0;
    std::uint64_t unitsPerSample = 0;
    std::uint64_t firstTableBin = 0;
    std::vector<std::uint32_t> order;
    std::vector<float> powerSums;
    std::uint64_t framesSummed = 0;
    std::array<Peak, maxPeaks> peaks{};
    std::uint64_t peakCount = 0;
    bool peaksReady = false;
    std::array<Tone, maxTones> toneList{};
    // Notch bank.
    std::array<Slot, slotCount> slots{};
    std::array<std::uint8_t, slotCount> activeList{};
    std::uint64_t activeCount = 0;
    double depthStep = 0.0;
    std::uint64_t notchedTones = 0;
    std::atomic<float> reading{0.0f};
};

}  // namespace kv::modules
