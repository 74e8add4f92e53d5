/*
 * Moves triode stages in and out of the lane-by-lane layout that the vector steps read, and redoes
 * single lanes with their own stages. Constants are copied once by take, while the changing state
 * is gathered by statesOf, passed between steps by the caller and given back by keep. The other
 * methods rely on the count and stage pointers that take stores, so take comes first.
 */
#include "TriodeLanes.h"

namespace kv::modules::amp {

namespace {

/// A step length's coefficients and table into lane `lane`.
void putStep(TriodeLanes::StepLanes& to, std::size_t lane, dsp::TriodeStage::Step const& f) noexcept {
    dsp::TriodeStepTable::Layout const table = f.table->layout();
    to.gc.v[lane] = f.gc;
    to.kg.v[lane] = f.kg;
    to.kh.v[lane] = f.kh;
    to.gk.v[lane] = f.gk;
    to.ra.v[lane] = f.ra;
    to.zg.v[lane] = f.zg;
    to.zk.v[lane] = f.zk;
    to.low.v[lane] = table.low;
    // The count as a double is compared with the table position, and lastRow as an integer limits
    // the row index. With lastRow 63, position 63.7 is inside, while 64.0 counts as outside and
    // still loads row 63.
    to.rowCount.v[lane] = static_cast<double>(table.lastRow + 1);
    to.lastRow[lane] = static_cast<std::int32_t>(table.lastRow);
    for (std::size_t j = 0; j < to.offset.size(); ++j) {
        to.offset[j].v[lane] = table.offset[j];
        to.scale[j].v[lane] = table.scale[j];
    }
    // Only the pointer is copied: the rows stay with the stage's table, so preparing that stage
    // again calls for a new take.
    to.rows[lane] = table.rows;
    // The straight ends stand in for the rows when an input lies outside the table.
    auto const putEnd = [lane](TriodeLanes::StepLanes::End& e, dsp::TriodeStepTable::End const& from) {
        e.input.v[lane] = from.input;
        e.gridCathode.v[lane] = from.gridCathode;
        e.slope.v[lane] = from.slope;
        e.lineEnd.v[lane] = from.lineEnd;
        e.plateVoltage.v[lane] = from.plateVoltage;
        e.gridCurrent.v[lane] = from.gridCurrent;
        e.gridSlope.v[lane] = from.gridSlope;
        e.dropIntegral.v[lane] = from.dropIntegral;
    };
    putEnd(to.below, table.below);
    putEnd(to.above, table.above);
}

}  // namespace

// At least one stage must be given, as the spare lanes borrow from the first; stages beyond the
// fourth are ignored.
void TriodeLanes::take(dsp::TriodeStage const* from, double const* inputGains, std::size_t stageCount) noexcept {
    count = std::min(stageCount, width);
    // Lanes past count keep all-zero constants and states, so that they stay exactly zero
    // (never subnormal) whatever runs beside them; they point at stage 0's rows.
    for (std::size_t lane = count; lane < width; ++lane) {
        stages[lane] = &from[0];
        // A vector read that includes a spare lane still loads a row, so the pointer must be
        // valid. With lastRow at its initial 0, that is row 0.
        full.rows[lane] = from[0].fullStepCoefficients().table->layout().rows;
        half.rows[lane] = from[0].halfStepCoefficients().table->layout().rows;
    }
    for (std::size_t lane = 0; lane < count; ++lane) {
        dsp::TriodeStage const& stage = from[lane];
        dsp::TriodeStage::Constants const k = stage.constants();
        stages[lane] = &stage;
        putStep(full, lane, stage.fullStepCoefficients());
        putStep(half, lane, stage.halfStepCoefficients());
        // The supply comes from the stage's constants and not from its step coefficients, so
        // putStep can't fill it. Both step lengths need it when they read past a table's end.
        full.supply.v[lane] = half.supply.v[lane] = k.supplyVoltage;
        stopper.v[lane] = k.stopperConductance;
        supply.v[lane] = k.supplyVoltage;
        rest.v[lane] = k.restPlateVoltage;
        refine.v[lane] = k.refineScale;
        // Two different gains: stageGain scales the raw input before it is guarded, and inputGain
        // then weighs the guarded input into the table's input.
        stageGain.v[lane] = inputGains[lane];
        inputGain.v[lane] = k.inputGain;
        carryDrive.v[lane] = k.carried.drive;
        carryGrid.v[lane] = k.carried.grid;
        carryInput.v[lane] = k.carried.input;
        carryCoupling.v[lane] = k.carried.coupling;
        carryCathode.v[lane] = k.carried.cathode;
        carryGridCathode.v[lane] = k.carried.gridCathode;
    }
}

namespace {

/// The members of a lane state and of the lanes' states, in one order.
template <typename Lanes, typename Lane, typename Visit>
void pairUp(Lanes& lanes, Lane& lane, Visit visit) {
    // Both directions of copying go through this list, so a state member missing here would be
    // lost on the way in and on the way out. The previous input sits in the lane itself, beside
    // its state.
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

// Lanes past count get a default state instead of a second copy of stage 0's, which their pointers
// would otherwise give.
TriodeLanes::States TriodeLanes::statesOf() const noexcept {
    States out;
    for (std::size_t lane = 0; lane < width; ++lane)
        putLane(out, lane, lane < count ? stages[lane]->currentLane() : dsp::TriodeStage::Lane{});
    return out;
}

// The stages must be those given to take, in the same order, because each lane is written back by
// its index alone.
void TriodeLanes::keep(States const& states, dsp::TriodeStage* to) const noexcept {
    for (std::size_t lane = 0; lane < count; ++lane) {
        to[lane].keepLane(laneOf(states, lane));
    }
}

// Bit n of the mask stands for lane n, so 5 redoes lanes 0 and 2. The other lanes of into and y
// keep what the vector step left there.
void TriodeLanes::redo(States const& from, States& into, Quad const& x, unsigned lanes, Quad& y) const noexcept {
    for (std::size_t lane = 0; lane < width; ++lane) {
        if ((lanes & (1u << lane)) == 0) continue;
        // Stepping a copy leaves the starting state as it was, and the scalar step takes its input
        // with the stage gain already applied.
        dsp::TriodeStage::Lane l = laneOf(from, lane);
        y.v[lane] = stages[lane]->process(l, stageGain.v[lane] * x.v[lane]);
        putLane(into, lane, l);
    }
}

}  // namespace kv::modules::amp
