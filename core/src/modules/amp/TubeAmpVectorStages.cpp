#include <algorithm>
#include <type_traits>

#include "TriodeLanes.h"
#include "kv/modules/amp/TubeAmp.h"

namespace kv::modules {

// The circuit of runStages with its triode stages in the lanes of one vector: stage s takes
// sample t − 2s at step t, so a stage's input was made two steps earlier and the scalar
// filters between stages have a step to run beside the vector's chain. Every lane still
// meets its samples in order, so the output is that of running each sample through the
// whole circuit.
template <std::size_t Count>
[[gnu::always_inline]] KV_AMP_WIDE inline void TubeAmp::sideBySide(std::span<float> oversampled) noexcept {
    static_assert(Count >= 1 && Count <= amp::maxStages && Count <= amp::TriodeLanes::width);
    constexpr std::size_t skew = 2;
    std::size_t const n = oversampled.size();
    amp::TriodeLanes lanes;
    lanes.take(stages.data(), stageGains.data(), Count);
    amp::TriodeLanes::States held = lanes.statesOf();
    amp::wide::State state = amp::wide::load(held);

    // Local copies, kept afterwards: see runStages.
    std::uint64_t const toneAfter = toneStackAfter;
    BasicLinearRamp<double> driveGain = drive;
    BasicLinearRamp<double> masterGain = master;
    BasicLinearRamp<double> levelGain = outputLevel;
    dsp::Biquad bright = brightShelf;
    dsp::ToneStackFilter tone = toneStack;
    dsp::Biquad presence = presenceShelf;
    dsp::Biquad resonance = resonancePeak;
    amp::PowerStage power = powerStage;
    dsp::Biquad lowPass = outputLowPass;
    // Lane s + 1's input: stage s's output after the filters between them.
    std::array<std::array<double, 4 * controlInterval>, Count + 1> between;

    // Knobs at rest leave every gain and filter steady for the whole run (glides start only
    // at a tick): then the steps skip the glides' bookkeeping and the filters' tail checks,
    // which run once at the end instead.
    bool const steady = driveGain.remaining == 0 && masterGain.remaining == 0 && levelGain.remaining == 0 &&
                        bright.remaining == 0 && presence.remaining == 0 && resonance.remaining == 0 &&
                        lowPass.remaining == 0;
    auto const gainOf = [](BasicLinearRamp<double>& ramp, auto steadily) __attribute__((always_inline)) {
        if constexpr (decltype(steadily)::value) return ramp.target;
        else return ramp.next();
    };
    // Steady, the filters and gains run in double from end to end; while a glide runs,
    // through the filters' float samples.
    auto const filter = [](dsp::Biquad& f, double x, auto steadily) __attribute__((always_inline)) {
        if constexpr (decltype(steadily)::value) return f.processSteady(x);
        else return static_cast<double>(f.processSample(static_cast<float>(x)));
    };
    auto const rounded = [](double x, auto steadily) __attribute__((always_inline)) {
        if constexpr (decltype(steadily)::value) return x;
        else return static_cast<double>(static_cast<float>(x));
    };
    auto const toneOf = [&tone](double x, auto steadily) __attribute__((always_inline)) {
        if constexpr (decltype(steadily)::value) return tone.processSteady(x);
        else return tone.process(x);
    };

    // One step. `valid`: the lanes whose sample lies in this run; the others keep their state.
    auto const stepAt = [&](std::size_t t, int valid, auto steadily)
                            __attribute__((always_inline, target("avx2,fma"))) {
        auto const input = [&](std::size_t s) {
            if ((valid & (1 << s)) == 0) return 0.0;
            if (s == 0) return static_cast<double>(oversampled[t]);
            // A lane's bit means its sample came in skew·s steps ago. Tested here too, so that
            // the optimiser, which cannot see that through `valid`, knows the index stays ≥ 0.
            return t >= skew * s ? between[s][t - skew * s] : 0.0;
        };
        __m256d const x = _mm256_set_pd(Count > 3 ? input(3) : 0.0, Count > 2 ? input(2) : 0.0,
                                        Count > 1 ? input(1) : 0.0, input(0));
        amp::wide::State next;
        int trouble = 0, sharp = 0;
        __m256d y = amp::wide::step<Count>(lanes, state, x, next, valid, trouble, sharp);
        if (sharp != 0) [[unlikely]] {
            // Sharply bending lanes take two half steps, in the lanes too.
            amp::wide::State halves;
            int outside = 0;
            __m256d const h = amp::wide::inHalves<Count>(lanes, state, next.px, halves, sharp, outside);
            next = amp::wide::blend(next, halves, sharp);
            y = _mm256_blendv_pd(y, h, amp::wide::laneMask(sharp));
            trouble |= outside;
        }
        if (valid != (1 << Count) - 1) next = amp::wide::blend(state, next, valid);
        alignas(32) amp::TriodeLanes::Quad out;
        if (trouble != 0) [[unlikely]] {
            amp::TriodeLanes::States after;
            alignas(32) amp::TriodeLanes::Quad in;
            amp::wide::store(held, state);
            amp::wide::store(after, next);
            amp::wide::store(in, x);
            amp::wide::store(out, y);
            lanes.redo(held, after, in, static_cast<unsigned>(trouble), out);
            next = amp::wide::load(after);
            y = amp::wide::load(out);
        }
        state = next;
        amp::wide::store(out, y);

        if ((valid & 1) != 0) {
            double v = rounded(out.v[0] * gainOf(driveGain, steadily), steadily);
            v = filter(bright, v, steadily);
            if (toneAfter == 1) v = toneOf(v, steadily);
            between[1][t] = v;
        }
        for (std::size_t s = 1; s < Count; ++s) {
            if ((valid & (1 << s)) == 0) continue;
            double v = out.v[s];
            if (toneAfter == s + 1) v = toneOf(v, steadily);
            between[s + 1][t - skew * s] = v;
        }
    };
    // The output's filters and power stage on the last stage's output, a step after it.
    auto const finish = [&](std::size_t i, auto steadily) __attribute__((always_inline)) {
        double y = rounded(between[Count][i] * gainOf(masterGain, steadily), steadily);
        y = filter(presence, y, steadily);
        y = filter(resonance, y, steadily);
        y = power.process(rounded(y, steadily));
        y = rounded(y * gainOf(levelGain, steadily), steadily);
        oversampled[i] = static_cast<float>(filter(lowPass, y, steadily));
    };

    constexpr std::size_t lastLane = skew * (Count - 1);  // the last stage's lag
    auto const validAt = [n](std::size_t t) {
        int valid = 0;
        for (std::size_t s = 0; s < Count; ++s)
            if (t >= skew * s && t - skew * s < n) valid |= 1 << s;
        return valid;
    };
    auto const run = [&](auto steadily) __attribute__((always_inline, target("avx2,fma"))) {
        std::size_t t = 0;
        for (; t < std::min(lastLane, n + lastLane); ++t) {
            stepAt(t, validAt(t), steadily);
            if (t >= lastLane + 1) finish(t - lastLane - 1, steadily);
        }
        for (; t < n; ++t) {
            stepAt(t, (1 << Count) - 1, steadily);
            if (t >= lastLane + 1) finish(t - lastLane - 1, steadily);
        }
        for (; t < n + lastLane + 1; ++t) {
            if (t < n + lastLane) stepAt(t, validAt(t), steadily);
            if (t >= lastLane + 1) finish(t - lastLane - 1, steadily);
        }
    };
    if (steady) {
        run(std::true_type{});
        for (dsp::Biquad* f : {&bright, &presence, &resonance, &lowPass}) f->settleTail();
        tone.settleTail();
    } else {
        run(std::false_type{});
    }

    amp::wide::store(held, state);
    lanes.keep(held, stages.data());
    drive = driveGain;
    master = masterGain;
    outputLevel = levelGain;
    brightShelf = bright;
    toneStack = tone;
    presenceShelf = presence;
    resonancePeak = resonance;
    powerStage = power;
    outputLowPass = lowPass;
}

template <std::size_t Count>
KV_AMP_WIDE void TubeAmp::runStagesSideBySide(std::span<float> oversampled) noexcept {
    sideBySide<Count>(oversampled);
}

// The same body where the processor has AVX-512: the same instructions on the same vectors,
// with twice the registers to hold the lanes' states, so that fewer spill to memory.
template <std::size_t Count>
KV_TARGET_AVX512 void TubeAmp::runStagesSideBySideWide(
    std::span<float> oversampled) noexcept {
    sideBySide<Count>(oversampled);
}

template void TubeAmp::runStagesSideBySide<1>(std::span<float>) noexcept;
template void TubeAmp::runStagesSideBySide<2>(std::span<float>) noexcept;
template void TubeAmp::runStagesSideBySide<3>(std::span<float>) noexcept;
template void TubeAmp::runStagesSideBySide<4>(std::span<float>) noexcept;
template void TubeAmp::runStagesSideBySideWide<1>(std::span<float>) noexcept;
template void TubeAmp::runStagesSideBySideWide<2>(std::span<float>) noexcept;
template void TubeAmp::runStagesSideBySideWide<3>(std::span<float>) noexcept;
template void TubeAmp::runStagesSideBySideWide<4>(std::span<float>) noexcept;

}  // namespace kv::modules
