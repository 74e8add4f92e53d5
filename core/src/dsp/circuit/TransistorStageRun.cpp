#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "CircuitDetail.h"
#include "kv/base/ProcessorFeatures.h"
#include "kv/dsp/circuit/ExpLinearRoot.h"
#include "kv/dsp/circuit/SoftRails.h"
#include "kv/dsp/circuit/SoftRailsMean.h"
#include "kv/dsp/circuit/TransistorStage.h"

namespace kv::dsp::circuit {
namespace {

/// v, opaque to the compiler: the run's state is written back to adjacent members, and
/// without this the vectoriser pairs those stores and, to feed them, carries the state
/// through the loop as pairs in memory, which puts a store and a load on the junction's
/// chain from one sample to the next.
[[gnu::always_inline]] inline double scalar(double v) noexcept {
#if defined(__x86_64__)
    asm("" : "+x"(v));
#endif
    return v;
}

/// Whether the runs may use AVX-512's registers: asked once, before any audio runs.
bool const wideRegisters = processorHasAvx512();

}  // namespace

/// One stage's run of samples with the junction from the table, bit for bit as step takes
/// them. Its state lives in the object, which stays on the stack of the loop that runs it
/// and whose address never leaves it, so that the compiler keeps the state in registers
/// from one sample to the next; keep hands it back to the stage, take picks it up again.
template <bool bypass, TransistorStage::Output output>
class TransistorStage::Run {
public:
    explicit Run(TransistorStage& owner) noexcept
        : stage(owner),
          d(owner.derived),
          p(owner.derived.position),
          sign(owner.pnp ? -1.0 : 1.0),
          baseIs(d.zb * d.h * d.is),
          gceBranch(d.gce * d.branch),
          emitterAlone((0.0 - d.is) * d.ze),
          supply(owner.rest.supply),
          restCollector(owner.rest.collectorVoltage) {
        take();
    }

    void take() noexcept {
        vci = stage.inputCapVoltage;
        ici = stage.inputCapCurrent;
        vce = stage.emitterCapVoltage;
        ice = stage.emitterCapCurrent;
        base = stage.positionBase;
        lastShare = stage.lastE;
        tBefore = stage.lastT;
        integralBefore = stage.lastIntegral;
        inTable = stage.lastInTable;
        mean = stage.rails;
        moved = false;
    }

    void keep() noexcept {
        stage.inputCapVoltage = scalar(vci);
        stage.inputCapCurrent = scalar(ici);
        stage.positionBase = scalar(base);
        stage.lastE = scalar(lastShare);
        if constexpr (bypass) {
            stage.emitterCapVoltage = scalar(vce);
            stage.emitterCapCurrent = scalar(ice);
        }
        if constexpr (output == Output::table) {
            stage.lastT = scalar(tBefore);
            stage.lastIntegral = scalar(integralBefore);
            stage.lastInTable = inTable;
        }
        if constexpr (output == Output::runningMean) stage.rails = mean;
        if (moved) {
            stage.rememberJunction(lastPosition, lastShare);
            if constexpr (!bypass) stage.emitterCapVoltage = emitterAlone + d.vcePerE * lastShare;
            moved = false;
        }
    }

    /// The sample's output in `out` (without the collector's table, the collector's argument
    /// for rails, and the low rail in lowRail), or false (and nothing changed) for a sample the table
    /// does not serve (or NaN), where the junction is solved in full, or silence, which may
    /// keep the last answer: both are step's to decide.
    [[gnu::always_inline]] bool next(double input, double& out, double& lowRail) noexcept {
        using Table = detail::ExpLinearRootSegments;
        double const u = sign * detail::limitInput(input);
        double const position = (base + d.position.fromInput * u) + d.positionPerE * lastShare;
        if (!(position < Table::segments) || u == 0.0) [[unlikely]]
            return false;
        // expOfExpLinearRootAt, with the segment and its fraction kept for the collector's
        // table.
        constexpr double magic = 6755399441055744.0;  // 1.5 · 2^52
        double const rounded = (position - 0.5) + magic;
        auto const k = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(rounded));
        double const f = position - (rounded - magic);
        double e = 0.0;
        bool const below = !(position >= 0.0);
        if (!below) [[likely]] {
            auto const& s = detail::expLinearRootSegments.cubics[k];
            e = (s.c0 + f * s.c1) + (f * f) * (s.c2 + f * s.c3);
        }

        double const history = d.gin * vci + ici;
        double const nb = d.gin * u - history + stage.rest.biasCurrent;
        double const vinBase = u - nb * d.zb - baseIs;
        double const icBase = d.gin * vinBase - history;
        double ve;
        if constexpr (bypass) {
            double const ne = d.branch * (d.gce * vce + ice);
            double const veBase = (ne - d.is) * d.ze;
            double const ieBase = gceBranch * veBase - ne;
            double const vcBase = veBase - d.rce * ieBase;
            base = ((p.fromInputCapVoltage * vinBase + p.fromInputCapCurrent * icBase) +
                    (p.fromEmitterCapVoltage * vcBase + p.fromEmitterCapCurrent * ieBase)) +
                   p.constant;
            ve = veBase + d.vePerE * e;
            ice = detail::flushed(ieBase + d.iePerE * e);
            vce = vcBase + d.vcePerE * e;
        } else {
            // The emitter's terms are all zero: no bypass current, nothing from it in t.
            base = (p.fromInputCapVoltage * vinBase + p.fromInputCapCurrent * icBase) + p.constant;
            ve = emitterAlone + d.vePerE * e;
        }
        vci = vinBase + d.vinPerE * e;
        ici = detail::flushed(icBase + d.icPerE * e);
        lastShare = e;
        lastPosition = position;
        moved = true;

        double const ie = d.scale * e - d.is;
        double const x = supply - d.collectorGain * ie;
        double const low = std::min(supply, ve + 0.1);
        if constexpr (output == Output::table) {
            // collectorIntegralAt at the same segment and fraction.
            double integral;
            if (!below) [[likely]] {
                MeanKnot const* const knot = stage.collectorMean.data() + k;
                double const y0 = knot[0].value, y1 = knot[1].value;
                double const m0 = knot[0].slope, m1 = knot[1].slope;
                double const dy = y1 - y0;
                integral = (y0 + f * m0) + (f * f) * ((3.0 * dy - 2.0 * m0 - m1) + f * (m0 + m1 - 2.0 * dy));
            } else {
                integral = stage.collectorMean[0].value + stage.collectorMean[0].slope * position;
            }
            double const t = position / Table::perUnit + Table::lowest;
            double const stepT = t - tBefore;
            bool const usable = inTable && std::abs(stepT) > 1e-6;
            double const before = integralBefore;
            tBefore = t;
            integralBefore = integral;
            inTable = true;
            if (usable) [[likely]] {
                out = sign * ((integral - before) / stepT);
            } else {
                double const vc =
                    stage.meanRails ? stage.rails.next(x, low) : softRails(x, low, supply, stage.railKnee);
                out = sign * (vc - restCollector);
            }
        } else {
            out = x;
            lowRail = low;
        }
        return true;
    }

    /// Without the collector's table: the output for the collector's argument x and the low
    /// rail that next gave.
    [[gnu::always_inline]] double rails(double x, double low) noexcept {
        if constexpr (output == Output::runningMean)
            return sign * (mean.next(x, low) - restCollector);
        else
            return sign * (softRails(x, low, supply, stage.railKnee) - restCollector);
    }

    /// rails over a run of arguments in place, lows[i] with xs[i].
    template <bool wide>
    [[gnu::always_inline]] void rails(double* xs, double const* lows, std::size_t count) noexcept {
        if constexpr (wide && output == Output::runningMean) {
            mean.runWide(xs, lows, count);
            for (std::size_t n = 0; n < count; ++n) xs[n] = sign * (xs[n] - restCollector);
        } else {
            for (std::size_t n = 0; n < count; ++n) xs[n] = rails(xs[n], lows[n]);
        }
    }

private:
    TransistorStage& stage;
    Derived const& d;
    Derived::Linear const p;
    double const sign, baseIs, gceBranch, emitterAlone, supply, restCollector;
    double vci = 0, ici = 0, vce = 0, ice = 0, base = 0, lastShare = 0, lastPosition = 0;
    double tBefore = 0, integralBefore = 0;
    bool inTable = false, moved = false;
    SoftRailsRunningMean mean;
};

void TransistorStage::rememberJunction(double position, double e) noexcept {
    using Table = detail::ExpLinearRootSegments;
    Derived const& d = derived;
    double const t = position / Table::perUnit + Table::lowest;
    memory = {(t - e - d.logK) * d.vt, d.scale * e - d.is, d.scale * e * d.perVt};
}

bool TransistorStage::runsTabulated() const noexcept {
    return !precision.exactExp && derived.k > 0.0;
}

TransistorStage::Output TransistorStage::outputKind() const noexcept {
    return !collectorMean.empty() ? Output::table : meanRails ? Output::runningMean : Output::plain;
}

template <bool bypass, TransistorStage::Output output, bool wide>
[[gnu::always_inline]] inline void TransistorStage::runTabulatedBody(double* __restrict values,
                                                                     std::size_t count) noexcept {
    Run<bypass, output> run(*this);
    if constexpr (output == Output::table) {
        for (std::size_t i = 0; i < count; ++i) {
            double out, unused;
            if (!run.next(values[i], out, unused)) [[unlikely]] {
                run.keep();
                out = process(values[i]);
                run.take();
            }
            values[i] = out;
        }
    } else {
        // The rails in a pass of their own over what the junction's pass leaves: their
        // look-ups near a rail are calls, around which the junction's state would have to
        // leave the registers on every sample.
        constexpr std::size_t chunk = 64;
        double lows[chunk];
        for (std::size_t i = 0; i < count;) {
            std::size_t const end = std::min(count, i + chunk);
            std::size_t j = i;
            double const* const inputs = values;
            for (; j < end; ++j) {
                double x, low;
                if (!run.next(inputs[j], x, low)) [[unlikely]]
                    break;
                values[j] = x;
                lows[j - i] = low;
            }
            run.template rails<wide>(values + i, lows, j - i);
            if (j < end) {
                run.keep();
                values[j] = process(values[j]);
                run.take();
                ++j;
            }
            i = j;
        }
    }
    run.keep();
}

template <bool bypass, TransistorStage::Output output>
void TransistorStage::runTabulated(double* values, std::size_t count) noexcept {
    runTabulatedBody<bypass, output, false>(values, count);
}

template <bool bypass, TransistorStage::Output output>
KV_TARGET_AVX512 void TransistorStage::runTabulatedWide(
    double* values, std::size_t count) noexcept {
    runTabulatedBody<bypass, output, true>(values, count);
}

void TransistorStage::process(double* __restrict values, std::size_t count) noexcept {
    if (!runsTabulated()) {
        for (std::size_t i = 0; i < count; ++i) values[i] = process(values[i]);
        return;
    }
    bool const bypass = derived.gce != 0.0;
    auto const run = [&]<bool b, Output o>() noexcept {
        if (wideRegisters)
            runTabulatedWide<b, o>(values, count);
        else
            runTabulated<b, o>(values, count);
    };
    switch (outputKind()) {
        case Output::table:
            bypass ? run.operator()<true, Output::table>() : run.operator()<false, Output::table>();
            break;
        case Output::runningMean:
            bypass ? run.operator()<true, Output::runningMean>()
                   : run.operator()<false, Output::runningMean>();
            break;
        case Output::plain:
            bypass ? run.operator()<true, Output::plain>() : run.operator()<false, Output::plain>();
            break;
    }
}

}  // namespace kv::dsp::circuit
