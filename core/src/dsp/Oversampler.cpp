#include "kv/dsp/Oversampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "SkewedHalfBand.h"

namespace kv::dsp {

namespace {

struct QualitySettings {
    double attenuationDb;
    double transition;  ///< of the first stage
};

QualitySettings settingsOf(OversamplingQuality quality) noexcept {
    switch (quality) {
        case OversamplingQuality::low:
            return {70.0, 0.06};
        case OversamplingQuality::high:
            return {120.0, 0.015};
        case OversamplingQuality::standard:
        default:
            return {100.0, 0.03};
    }
}

/// A stage's sections copied into fixed local arrays for the length of a block, so that the
/// compiler can keep coefficients and states in registers instead of reloading them for
/// every sample (the output pointers could alias the stage's vectors). Same arithmetic, in
/// the same order, as `Stage::run`.
template <typename Lane4, std::size_t sections>
struct Chain {
    template <typename Stage>
    explicit Chain(Stage const& stage) noexcept {
        for (std::size_t i = 0; i < sections; ++i) {
            c[i] = stage.coefficients[i];
            x[i] = stage.xState[i];
            y[i] = stage.yState[i];
        }
    }
    template <typename Stage>
    void saveTo(Stage& stage) const noexcept {
        for (std::size_t i = 0; i < sections; ++i) {
            stage.xState[i] = x[i];
            stage.yState[i] = y[i];
        }
    }
    Lane4 run(Lane4 v) noexcept {
        for (std::size_t i = 0; i < sections; ++i) {
            // The section's own feedback is the only chain from one sample to the next:
            // with the input's product formed first, it waits for one multiply and one
            // subtraction instead of three operations.
            Lane4 const out = (v * c[i] + x[i]) - y[i] * c[i];
            x[i] = v;
            y[i] = out;
            v = out;
        }
        return v;
    }
    Lane4 c[sections], x[sections], y[sections];
};

/// Runs `kernel` with something that has `run(Lane4)`: a register-friendly copy of the
/// stage for the section counts the designs make, else the stage itself.
template <typename Lane4, typename Stage, typename Kernel>
void runChain(Stage& stage, Kernel&& kernel) noexcept {
    auto use = [&]<std::size_t n>(std::integral_constant<std::size_t, n>) {
        Chain<Lane4, n> chain(stage);
        kernel(chain);
        chain.saveTo(stage);
    };
    switch (stage.coefficients.size()) {
        case 1:
            return use(std::integral_constant<std::size_t, 1>{});
        case 2:
            return use(std::integral_constant<std::size_t, 2>{});
        case 3:
            return use(std::integral_constant<std::size_t, 3>{});
        case 4:
            return use(std::integral_constant<std::size_t, 4>{});
        case 5:
            return use(std::integral_constant<std::size_t, 5>{});
        case 6:
            return use(std::integral_constant<std::size_t, 6>{});
        case 7:
            return use(std::integral_constant<std::size_t, 7>{});
        case 8:
            return use(std::integral_constant<std::size_t, 8>{});
        default:
            kernel(stage);
    }
}

/// Clears every state lane that is tiny (below 1e-15, so that decaying tails never reach
/// subnormal numbers) or not finite (left by a NaN or infinite sample, which would
/// otherwise keep the channel NaN until a reset). Lane by lane, so the other channel of
/// the pair is not disturbed. Run once per stage and block, where it costs next to nothing.
template <typename Lane4>
void flushStates(std::vector<Lane4>& states) noexcept {
    for (Lane4& state : states) {
        alignas(16) float lanes[4];
        state.store(lanes);
        bool flushed = false;
        for (float& lane : lanes) {
            float const size = std::abs(lane);
            if (!(size >= 1e-15f && size <= std::numeric_limits<float>::max()) && lane != 0.0f) {
                lane = 0.0f;
                flushed = true;
            }
        }
        if (flushed) state = Lane4(lanes[0], lanes[1], lanes[2], lanes[3]);
    }
}

/// Runs `kernel` with something that has `run(Lane4)` over the stage (see `runChain`),
/// then flushes the stage's states.
template <typename Lane4, typename Stage, typename Kernel>
void withChain(Stage& stage, Kernel&& kernel) noexcept {
    runChain<Lane4>(stage, kernel);
    flushStates(stage.xState);
    flushStates(stage.yState);
}

/// Lanes 0 and 1 of each value, one after another: what the skewed runs take.
template <typename Lane4>
void evenOdd(std::vector<Lane4> const& values, float* into) noexcept {
    for (std::size_t i = 0; i < values.size(); ++i) {
        alignas(16) float lanes[4];
        values[i].store(lanes);
        into[2 * i] = lanes[0];
        into[2 * i + 1] = lanes[1];
    }
}

}  // namespace

template <typename Lane4>
Lane4 BasicOversampler<Lane4>::Stage::run(Lane4 v) noexcept {
    std::size_t const sections = coefficients.size();
    for (std::size_t i = 0; i < sections; ++i) {
        Lane4 const out = (v * coefficients[i] + xState[i]) - yState[i] * coefficients[i];
        xState[i] = v;
        yState[i] = out;
        v = out;
    }
    return v;
}

template <typename Lane4>
void BasicOversampler<Lane4>::Stage::reset() noexcept {
    std::fill(xState.begin(), xState.end(), Lane4{});
    std::fill(yState.begin(), yState.end(), Lane4{});
}

template <typename Lane4>
void BasicOversampler<Lane4>::prepare(std::uint64_t newChannels, std::uint64_t maxBlock,
                                      std::uint64_t newFactor, OversamplingQuality quality) {
    std::uint64_t const factorValue = std::bit_floor(std::clamp<std::uint64_t>(newFactor, 1, 8));
    std::uint64_t const newStageCount = static_cast<std::uint64_t>(std::countr_zero(factorValue));
    QualitySettings const settings = settingsOf(quality);

    std::uint64_t const pairs = (newChannels + 1) / 2;
    std::vector<std::vector<Stage>> newUp(pairs), newDown(pairs);
    for (std::uint64_t j = 0; j < newStageCount; ++j) {
        // Later stages run at higher rates, where the band of interest is a smaller part of
        // the spectrum, so they can afford wider transitions (and fewer sections).
        double const transition =
            0.25 - (0.25 - settings.transition) / static_cast<double>(std::uint64_t{1} << j);
        std::vector<double> const c = designHalfBand(settings.attenuationDb, transition);
        Stage stage;
        for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
            auto const even = static_cast<float>(c[i]), odd = static_cast<float>(c[i + 1]);
            stage.coefficients.push_back(Lane4(even, odd, even, odd));
        }
        stage.xState.assign(stage.coefficients.size(), Lane4{});
        stage.yState.assign(stage.coefficients.size(), Lane4{});
        for (std::uint64_t p = 0; p < pairs; ++p) {
            newUp[p].push_back(stage);
            newDown[p].push_back(stage);
        }
    }
    AudioBuffer newOversampled(newChannels, factorValue * maxBlock),
        newScratch(newChannels, factorValue * maxBlock);

    oversampling = factorValue;
    channels = newChannels;
    stageCount = newStageCount;
    upStages = std::move(newUp);
    downStages = std::move(newDown);
    oversampled = std::move(newOversampled);
    scratch = std::move(newScratch);
    // A channel without a partner runs all its stages at once, skewed, where the processor
    // and the stages allow; its states then live in the lone lanes.
    static_assert(maxLoneStages == skewed::maxStages && loneLanes == skewed::lanes);
    loneSkewed = std::is_same_v<Lane4, Float4Vector> && channels % 2 == 1 && stageCount >= 1 &&
                 stageCount <= skewed::maxStages &&
                 skewed::available();
    loneUp = LoneLanes{};
    loneDown = LoneLanes{};
    for (std::uint64_t j = 0; j < stageCount && loneSkewed; ++j) {
        std::vector<Lane4> const& coefficients = upStages.back()[j].coefficients;
        loneSkewed = coefficients.size() <= skewed::maxSections;
        if (!loneSkewed) break;
        evenOdd(coefficients, loneUp.coefficients[j]);
        evenOdd(coefficients, loneDown.coefficients[j]);
    }
    measureLatency();
    blockFrames = 0;
}

template <typename Lane4>
void BasicOversampler<Lane4>::runLone(LoneLanes& lone, std::vector<Stage> const& stages, float const* input,
                                      float* output, std::uint64_t frames, std::uint64_t writable,
                                      bool halving) noexcept {
    skewed::Chain chains[skewed::maxStages];
    for (std::uint64_t j = 0; j < stageCount; ++j)
        chains[j] = {lone.coefficients[j], lone.xState[j], lone.yState[j], stages[j].coefficients.size()};
    if (halving)
        skewed::halveDown(chains, stageCount, input, output, frames, writable);
    else
        skewed::doubleUp(chains, stageCount, input, output, frames);
}

template <typename Lane4>
AudioBlock BasicOversampler<Lane4>::upsample(ConstAudioBlock input) noexcept {
    std::uint64_t const capacity = oversampled.frameCount();
    std::uint64_t frames = std::min(input.frameCount, capacity / oversampling);
    blockFrames = frames;
    std::uint64_t const n = std::min(channels, input.channelCount);

    if (stageCount == 0) {
        for (std::uint64_t c = 0; c < n; ++c) std::copy_n(input.channel(c), frames, oversampled.channel(c));
    } else {
        std::uint64_t paired = n;
        if (loneSkewed && n == channels) {
            runLone(loneUp, upStages[n / 2], input.channel(n - 1), oversampled.channel(n - 1), frames, 0, false);
            paired = n - 1;
        }
        for (std::uint64_t i = 0; i < stageCount; ++i) {
            // The last stage always writes the buffer that is returned.
            AudioBuffer& destination = (stageCount - i) % 2 == 1 ? oversampled : scratch;
            AudioBuffer& previous = (stageCount - i) % 2 == 1 ? scratch : oversampled;
            for (std::uint64_t p = 0; 2 * p < paired; ++p) {
                bool const hasSecond = 2 * p + 1 < n;
                float const* a = i == 0 ? input.channel(2 * p) : previous.channel(2 * p);
                float const* b = !hasSecond ? nullptr
                                 : i == 0   ? input.channel(2 * p + 1)
                                            : previous.channel(2 * p + 1);
                float* outA = destination.channel(2 * p);
                float* outB = hasSecond ? destination.channel(2 * p + 1) : nullptr;
                withChain<Lane4>(upStages[p][i], [&](auto& chain) {
                    alignas(16) float lanes[4];
                    for (std::uint64_t t = 0; t < frames; ++t) {
                        float const x = a[t], y = hasSecond ? b[t] : 0.0f;
                        chain.run(Lane4(x, x, y, y)).store(lanes);
                        outA[2 * t] = lanes[0];
                        outA[2 * t + 1] = lanes[1];
                        if (hasSecond) {
                            outB[2 * t] = lanes[2];
                            outB[2 * t + 1] = lanes[3];
                        }
                    }
                });
            }
            frames *= 2;
        }
    }
    AudioBlock block = oversampled.block();
    block.channelCount = std::min(block.channelCount, n);
    block.frameCount = std::min(capacity, oversampling * blockFrames);
    return block;
}

template <typename Lane4>
void BasicOversampler<Lane4>::downsample(AudioBlock output) noexcept {
    std::uint64_t const n = std::min(channels, output.channelCount);
    std::uint64_t const capacity = oversampled.frameCount();
    if (stageCount == 0) {
        std::uint64_t const frames = std::min({blockFrames, output.frameCount, capacity});
        for (std::uint64_t c = 0; c < n; ++c) std::copy_n(oversampled.channel(c), frames, output.channel(c));
        return;
    }
    std::uint64_t paired = n;
    if (loneSkewed && n == channels) {
        runLone(loneDown, downStages[n / 2], oversampled.channel(n - 1), output.channel(n - 1), blockFrames,
                std::min(blockFrames, output.frameCount), true);
        paired = n - 1;
    }
    std::uint64_t frames = oversampling * blockFrames;
    for (std::uint64_t s = stageCount; s-- > 0;) {
        std::uint64_t const half = frames / 2;
        for (std::uint64_t p = 0; 2 * p < paired; ++p) {
            bool const hasSecond = 2 * p + 1 < n;
            float* a = oversampled.channel(2 * p);
            float* b = hasSecond ? oversampled.channel(2 * p + 1) : nullptr;
            // The last halving writes the caller's block; the others halve in place, which
            // is safe because sample t is written only after samples 2t and 2t + 1 are read.
            float* outA = s == 0 ? output.channel(2 * p) : a;
            float* outB = !hasSecond ? nullptr : s == 0 ? output.channel(2 * p + 1) : b;
            std::uint64_t const writable = s == 0 ? std::min(half, output.frameCount) : half;
            withChain<Lane4>(downStages[p][s], [&](auto& chain) {
                alignas(16) float lanes[4];
                for (std::uint64_t t = 0; t < half; ++t) {
                    Lane4 const v = hasSecond ? Lane4(a[2 * t + 1], a[2 * t], b[2 * t + 1], b[2 * t])
                                              : Lane4(a[2 * t + 1], a[2 * t], 0.0f, 0.0f);
                    chain.run(v).store(lanes);
                    if (t >= writable) continue;
                    outA[t] = (lanes[0] + lanes[1]) * 0.5f;
                    if (hasSecond) outB[t] = (lanes[2] + lanes[3]) * 0.5f;
                }
            });
        }
        frames = half;
    }
}

template <typename Lane4>
void BasicOversampler<Lane4>::reset() noexcept {
    for (auto& pair : upStages)
        for (Stage& stage : pair) stage.reset();
    for (auto& pair : downStages)
        for (Stage& stage : pair) stage.reset();
    for (LoneLanes* lone : {&loneUp, &loneDown}) {
        std::fill_n(&lone->xState[0][0], maxLoneStages * loneLanes, 0.0f);
        std::fill_n(&lone->yState[0][0], maxLoneStages * loneLanes, 0.0f);
    }
}

template <typename Lane4>
void BasicOversampler<Lane4>::measureLatency() {
    latency = 0.0;
    std::uint64_t const capacity = oversampled.frameCount();
    if (stageCount == 0 || channels == 0 || capacity == 0) return;
    constexpr std::uint64_t span = 512;
    std::uint64_t const length = capacity / oversampling;
    AudioBuffer local(channels, length);
    double weighted = 0.0, plain = 0.0;
    for (std::uint64_t start = 0; start < span; start += length) {
        for (std::uint64_t c = 0; c < channels; ++c) std::fill_n(local.channel(c), length, 0.0f);
        if (start == 0) local.channel(0)[0] = 1.0f;
        std::uint64_t const h = std::min(span - start, length);
        upsample(local.block().subBlock(0, h));
        downsample(local.block().subBlock(0, h));
        for (std::uint64_t t = 0; t < h; ++t) {
            double const y = local.channel(0)[t];
            weighted += static_cast<double>(start + t) * y;
            plain += y;
        }
    }
    latency = plain != 0.0 ? weighted / plain : 0.0;
    reset();
}

template class BasicOversampler<Float4Vector>;
template class BasicOversampler<Float4Scalar>;

}  // namespace kv::dsp
