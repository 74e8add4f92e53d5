#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace kv::modules::pitch {

/// The one pitch-shifting engine: a mono voice that plays its recent input back through a
/// read head drifting by (1 − ratio) samples per sample, and splices the head back by a
/// period-matched lag (found on a decimated copy, refined to 1/32 sample) with a crossfade
/// whose length and loudness follow how alike the two heads' material is. Rising pitches
/// read a band-limited copy so that they do not alias; an onset detector keeps splices
/// from reaching back before a new note. At ratio 1 the head rests at 5 ms (`homeDelay`).
///
/// Owned by one channel of one module: `prepare` (allocates) on the control thread, the
/// rest on the audio thread without allocating, locking or throwing.
class PitchVoice {
public:
    /// Sizes and fills every table and ring for the rate (below 8 kHz counts as 8 kHz),
    /// then resets. Throws std::bad_alloc.
    void prepare(double sampleRate);

    // Audio thread.

    /// Silence in the history, the head at home, the search memory cleared.
    void reset() noexcept;
    /// One output sample for one input sample at a pitch ratio (conditioned: NaN is 1, the
    /// range is held to 2/9 .. 4.5, and within 1e-6 of 1 is exactly 1). 0 before prepare.
    float process(float x, double ratio) noexcept;
    /// Records a sample without playing: the history stays current while the output is not
    /// wanted. A running crossfade ends at once on its new head.
    void advance(float x, double ratio) noexcept;

    /// The ratio the voice actually uses for a requested one.
    static double conditionRatio(double ratio) noexcept;

    // Any thread, once prepared.
    /// The resting delay at ratio 1: lround(0.005 × rate) samples.
    std::uint64_t homeDelaySamples() const noexcept { return homeDelay; }
    bool isPrepared() const noexcept { return historyLength > 0; }
    /// The playing head's delay in samples, and whether a splice's crossfade is running.
    double playingDelay() const noexcept { return delayA; }
    bool isFading() const noexcept { return fading; }

private:
    struct Match {
        double lag = 0.0;
        float likeness = 0.0f;
        bool beyondLimit = false;
    };
    struct Dip {
        std::uint64_t lag = 0;
        double value = 1.0;
        double offset = 0.0;
    };

    void push(float x, double ratio) noexcept;
    float bandLimited(double ratio) noexcept;
    void plan(double ratio) noexcept;
    void hurry(double ratio) noexcept;
    void startFade(double target, float likeness, double longest) noexcept;
    float read(double delay, double ratio) const noexcept;
    void drift(double& delay, double ratio) const noexcept;
    float kernelAt(float x) const noexcept;
    Match findMatch(double low, double high, double limit) noexcept;
    Dip coarseDip(std::uint64_t low, std::uint64_t high, std::uint64_t limit, bool& beyondLimit) noexcept;
    Dip firstDeepDip(std::uint64_t from, std::uint64_t to) const noexcept;
    std::pair<double, float> fineMatch(std::uint64_t centre, std::uint64_t radius) noexcept;
    double difference(std::uint64_t lag, float& energy) const noexcept;
    double differenceBetween(double position) const noexcept;
    float likenessAt(std::uint64_t lag) const noexcept;
    float rawBack(std::uint64_t samples) const noexcept {
        return history[writeIndex + historyLength - samples];
    }

    std::vector<float> history;
    std::uint64_t historyLength = 0;
    std::uint64_t writeIndex = 0;
    std::vector<float> bandHistory;
    std::array<float, 76> bandKernel{};
    std::uint64_t bandTaps = 0;
    std::uint64_t bandOffset = 40;
    double bandRatio = 0.0;
    std::vector<float> coarseHistory;
    std::uint64_t coarseLength = 0;
    std::uint64_t coarseIndex = 0;
    std::uint64_t decimation = 1;
    std::uint64_t decimateCount = 0;
    float decimateSum = 0.0f;
    std::array<float, 5> blockEnergies{};
    float energySum = 0.0f;
    std::uint64_t energyCount = 0;
    std::uint64_t validLength = 0;
    std::vector<float> sincTable;
    std::vector<float> kernelTable;  ///< 257 rows of 16 taps
    std::vector<float> window;
    std::vector<double> coarseValues;
    std::vector<double> fineValues;
    std::uint64_t fineCount = 0;
    std::uint64_t windowStep = 1;
    std::uint64_t coarseWindow = 8;
    std::uint64_t homeDelay = 0;
    double maxDelay = 0.0;
    double guardDelay = 0.0;
    double jumpMin = 0.0;
    double jumpMax = 0.0;
    double spliceHold = 0.0;
    double jumpFloor = 0.0;
    double fadeLongest = 0.0;
    double fadeShortest = 4.0;
    std::uint64_t blockLength = 2;
    std::uint64_t homeWait = 0;
    double delayA = 0.0;
    double delayB = 0.0;
    bool fading = false;
    double fadePosition = 0.0;
    double fadeStep = 0.0;
    float fadeLikeness = 1.0f;
    double spliceAt = 0.0;
    std::uint64_t homeCount = 0;
    double lastLag = 0.0;
    std::uint64_t reuseCount = 0;
    std::uint64_t coarseLags = 0;  ///< T: the longest decimated lag searched
};

}  // namespace kv::modules::pitch
