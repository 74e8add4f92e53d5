// Every pedal circuit stage against inputs far outside the usual range: no allocation,
// no NaN or infinity, and a return to rest once the input falls silent.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/dsp/circuit/DiodeFeedback.h"
#include "kv/dsp/circuit/DiodeShunt.h"
#include "kv/dsp/circuit/OpAmpNonInverting.h"
#include "kv/dsp/circuit/TransistorStage.h"

namespace {

namespace circuit = kv::dsp::circuit;

struct Input {
    char const* name;
    double (*at)(int);
};
Input const inputs[] = {
    {"silence", [](int) { return 0.0; }},
    {"dc", [](int) { return 1.0; }},
    {"full-scale square", [](int i) { return (i / 24) % 2 ? 1.0 : -1.0; }},
    {"50 V sine", [](int i) { return 50.0 * std::sin(i * 0.02); }},
    {"1e6 alternating", [](int i) { return i % 2 ? 1e6 : -1e6; }},
    {"largest doubles", [](int i) { return i % 3 ? std::numeric_limits<double>::max() : -1e300; }},
    {"nan", [](int) { return std::numeric_limits<double>::quiet_NaN(); }},
    {"infinity", [](int i) { return i % 4 ? -std::numeric_limits<double>::infinity() : 1.0; }},
    {"tiny", [](int i) { return 1e-310 * (i % 2 ? 1 : -1); }},
};

// A stage with its processing wrapped; `exactRest` when silence settles to exact zeros
// within the test's three seconds (the op-amp's DC path takes 0.1 s per e-fold).
struct Stage {
    std::string name;
    std::function<double(double)> process;
    bool exactRest;
};

std::vector<Stage> stages(double rate) {
    auto feedback = std::make_shared<circuit::DiodeFeedback>();
    feedback->prepare(rate, 6.8e-9, circuit::silicon, circuit::shipping);
    feedback->setResistance(2200);
    auto shunt = std::make_shared<circuit::DiodeShunt>();
    shunt->prepare(1e3, circuit::silicon, circuit::shipping, 1, 2);
    auto opAmp = std::make_shared<circuit::OpAmpNonInverting>();
    opAmp->prepare(rate);
    auto softOpAmp = std::make_shared<circuit::OpAmpNonInverting>();
    softOpAmp->railKnee = 0.2;
    softOpAmp->legResistance2 = 100;
    softOpAmp->legCap2 = 1e-9;  // a time constant far below the sample period
    softOpAmp->prepare(rate);
    auto npn = std::make_shared<circuit::TransistorStage>();
    npn->prepare(rate, circuit::shipping);
    auto pnp = std::make_shared<circuit::TransistorStage>();
    pnp->pnp = true;
    pnp->emitterCap = 0;
    pnp->prepare(rate, circuit::shipping);
    // The voltage scale of each input is the stage's own: current for the feedback network.
    return {
        {"diode feedback", [feedback](double x) { return feedback->process(x * 1e-3); }, true},
        {"diode shunt", [shunt](double x) { return shunt->process(x); }, true},
        {"op-amp", [opAmp](double x) { return opAmp->process(x); }, false},
        {"op-amp with soft rails", [softOpAmp](double x) { return softOpAmp->process(x); }, false},
        {"npn stage", [npn](double x) { return npn->process(x); }, false},
        {"pnp stage", [pnp](double x) { return pnp->process(x); }, false},
    };
}

TEST(CircuitStages, StayFiniteForAnyInputAndSettleInSilence) {
    double const rate = 48000;
    for (auto const& input : inputs)
        for (auto& stage : stages(rate)) {
            SCOPED_TRACE(stage.name + ", " + input.name);
            bool finite = true;
            {
                kv::test::AudioThreadScope audio(stage.name + " process");
                for (int i = 0; i < 4800; ++i) finite = finite && std::isfinite(stage.process(input.at(i)));
            }
            EXPECT_TRUE(finite);
            double last = 1.0;
            for (int i = 0; i < static_cast<int>(rate) * 3; ++i) last = stage.process(0.0);
            if (stage.exactRest)
                EXPECT_EQ(last, 0.0);
            else
                EXPECT_LT(std::abs(last), 1e-6);  // a 1e6 V overload charges the 47 µF bypass for a while
        }
}

}  // namespace
