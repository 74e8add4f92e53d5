#include <algorithm>
#include <cmath>

#include "CircuitDetail.h"
#include "kv/base/ProcessorFeatures.h"
#include "kv/dsp/circuit/ExpLinearRoot.h"
#include "kv/dsp/circuit/SoftRails.h"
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
template <bool bypass>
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
        if (moved) {
            stage.rememberJunction(lastPosition, lastShare);
            if constexpr (!bypass) stage.emitterCapVoltage = emitterAlone + d.vcePerE * lastShare;
            moved = false;
        }
    }

    /// The collector's argument for rails in `out` and the low rail in lowRail, or false (and
    /// nothing changed) for a sample the table does not serve (or NaN), where the junction is
    /// solved in full, or silence, which may keep the last answer: both are step's to decide.
    [[gnu::always_inline]] bool next(double input, double& out, double& lowRail) noexcept {
        using Table = detail::ExpLinearRootSegments;
        double const u = sign * detail::limitInput(input);
        double const position = (base + d.position.fromInput * u) + d.positionPerE * lastShare;
        if (!(position < Table::segments) || u == 0.0) [[unlikely]]
            return false;
        double const e = expOfExpLinearRootAt(position);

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
        out = x;
        lowRail = low;
        return true;
    }

    /// The outputs for a run of the collector's arguments in place, lows[i] the low rail
    /// that next gave with xs[i].
    [[gnu::always_inline]] void rails(double* xs, double const* lows, std::size_t count) noexcept {
        for (std::size_t n = 0; n < count; ++n)
            xs[n] = sign * (softRails(xs[n], lows[n], supply, stage.railKnee) - restCollector);
    }

private:
    TransistorStage& stage;
    Derived const& d;
    Derived::Linear const p;
    double const sign, baseIs, gceBranch, emitterAlone, supply, restCollector;
    double vci = 0, ici = 0, vce = 0, ice = 0, base = 0, lastShare = 0, lastPosition = 0;
    bool moved = false;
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

template <bool bypass>
[[gnu::always_inline]] inline void TransistorStage::runTabulatedBody(double* __restrict values,
                                                                     std::size_t count) noexcept {
    Run<bypass> run(*this);
    // The rails in a pass of their own over what the junction's pass leaves: their look-ups
    // near a rail are calls, around which the junction's state would have to leave the
    // registers on every sample.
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
        run.rails(values + i, lows, j - i);
        if (j < end) {
            run.keep();
            values[j] = process(values[j]);
            run.take();
            ++j;
        }
        i = j;
    }
    run.keep();
}

template <bool bypass>
void TransistorStage::runTabulated(double* values, std::size_t count) noexcept {
    runTabulatedBody<bypass>(values, count);
}

template <bool bypass>
KV_TARGET_AVX512 void TransistorStage::runTabulatedWide(double* values, std::size_t count) noexcept {
    runTabulatedBody<bypass>(values, count);
}

void TransistorStage::process(double* __restrict values, std::size_t count) noexcept {
    if (!runsTabulated()) {
        for (std::size_t i = 0; i < count; ++i) values[i] = process(values[i]);
        return;
    }
    bool const bypass = derived.gce != 0.0;
    auto const run = [&]<bool b>() noexcept {
        if (wideRegisters)
            runTabulatedWide<b>(values, count);
        else
            runTabulated<b>(values, count);
    };
    bypass ? run.operator()<true>() : run.operator()<false>();
}

}  // namespace kv::dsp::circuit
