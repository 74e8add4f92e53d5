#include "TriodeLanes.h"

namespace kv::modules::amp {

void TriodeLanes::take(dsp::TriodeStage const* from, double const* inputGains, std::size_t stageCount) noexcept {
    count = std::min(stageCount, width);
    // Lanes past count keep all-zero constants and states, so that they stay exactly zero
    // (never subnormal) whatever runs beside them; they point at stage 0's rows.
    for (std::size_t lane = count; lane < width; ++lane) {
        stages[lane] = &from[0];
        rows[lane] = from[0].fullStepCoefficients().table->layout().rows;
    }
    for (std::size_t lane = 0; lane < count; ++lane) {
        dsp::TriodeStage const& stage = from[lane];
        dsp::TriodeStage::Step const& f = stage.fullStepCoefficients();
        dsp::TriodeStage::Constants const k = stage.constants();
        dsp::TriodeStepTable::Layout const table = f.table->layout();
        stages[lane] = &stage;
        gc.v[lane] = f.gc;
        kg.v[lane] = f.kg;
        kh.v[lane] = f.kh;
        gk.v[lane] = f.gk;
        ra.v[lane] = f.ra;
        zg.v[lane] = f.zg;
        zk.v[lane] = f.zk;
        stopper.v[lane] = k.stopperConductance;
        supply.v[lane] = k.supplyVoltage;
        rest.v[lane] = k.restPlateVoltage;
        refine.v[lane] = k.refineScale;
        stageGain.v[lane] = inputGains[lane];
        low.v[lane] = table.low;
        rowCount.v[lane] = static_cast<double>(table.lastRow + 1);
        lastRow[lane] = static_cast<std::int32_t>(table.lastRow);
        inputGain.v[lane] = k.inputGain;
        carryDrive.v[lane] = k.carried.drive;
        carryGrid.v[lane] = k.carried.grid;
        carryInput.v[lane] = k.carried.input;
        carryCoupling.v[lane] = k.carried.coupling;
        carryCathode.v[lane] = k.carried.cathode;
        carryGridCathode.v[lane] = k.carried.gridCathode;
        for (std::size_t j = 0; j < offset.size(); ++j) {
            offset[j].v[lane] = table.offset[j];
            scale[j].v[lane] = table.scale[j];
        }
        rows[lane] = table.rows;
    }
}

namespace {

/// The members of a lane state and of the lanes' states, in one order.
template <typename Lanes, typename Lane, typename Visit>
void pairUp(Lanes& lanes, Lane& lane, Visit visit) {
    auto& s = lane.state;
    visit(lanes.couplingVoltage, s.couplingVoltage);
    visit(lanes.couplingCurrent, s.couplingCurrent);
    visit(lanes.cathodeVoltage, s.cathodeVoltage);
    visit(lanes.cathodeCurrent, s.cathodeCurrent);
    visit(lanes.gridVoltage, s.gridVoltage);
    visit(lanes.gridHistory, s.gridHistory);
    visit(lanes.gridCathodeVoltage, s.gridCathodeVoltage);
    visit(lanes.plateVoltage, s.plateVoltage);
    visit(lanes.plateSlope, s.plateSlope);
    visit(lanes.gridCurrent, s.gridCurrent);
    visit(lanes.gridSlope, s.gridSlope);
    visit(lanes.dropIntegral, s.dropIntegral);
    visit(lanes.carried, s.carried);
    visit(lanes.previousInput, lane.previousInput);
}

dsp::TriodeStage::Lane laneOf(TriodeLanes::States const& states, std::size_t lane) noexcept {
    dsp::TriodeStage::Lane out;
    pairUp(states, out, [lane](TriodeLanes::Quad const& q, double& v) { v = q.v[lane]; });
    return out;
}

void putLane(TriodeLanes::States& states, std::size_t lane, dsp::TriodeStage::Lane in) noexcept {
    pairUp(states, in, [lane](TriodeLanes::Quad& q, double& v) { q.v[lane] = v; });
}

}  // namespace

TriodeLanes::States TriodeLanes::statesOf() const noexcept {
    States out;
    for (std::size_t lane = 0; lane < width; ++lane)
        putLane(out, lane, lane < count ? stages[lane]->currentLane() : dsp::TriodeStage::Lane{});
    return out;
}

void TriodeLanes::keep(States const& states, dsp::TriodeStage* to) const noexcept {
    for (std::size_t lane = 0; lane < count; ++lane) {
        to[lane].keepLane(laneOf(states, lane));
    }
}

void TriodeLanes::redo(States const& from, States& into, Quad const& x, unsigned lanes, Quad& y) const noexcept {
    for (std::size_t lane = 0; lane < width; ++lane) {
        if ((lanes & (1u << lane)) == 0) continue;
        dsp::TriodeStage::Lane l = laneOf(from, lane);
        y.v[lane] = stages[lane]->process(l, stageGain.v[lane] * x.v[lane]);
        putLane(into, lane, l);
    }
}

}  // namespace kv::modules::amp
