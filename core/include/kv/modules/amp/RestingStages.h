#pragma once

#include <array>
#include <memory>

#include "kv/dsp/TriodeStage.h"
#include "kv/modules/amp/TubeAmpVoicings.h"

namespace kv::modules::amp {

/// Every voicing's triode stages prepared at their rest points on the standard preamp
/// load line; stages a voicing does not have stay unprepared.
using RestingStages = std::array<std::array<dsp::TriodeStage, maxStages>, voicings.size()>;

/// The resting stages for `oversampledRate` (Hz), built on first use and then shared by
/// every tube amp at that rate: their solution tables are immutable, and building all
/// twelve voicings' costs milliseconds, which a rig rebuild should pay once per process,
/// not once per fresh instance. The few most recently asked rates are kept.
///
/// Threads: control threads only (it may allocate and takes a lock); the stages it gives
/// are read-only and may be copied on the audio thread.
std::shared_ptr<RestingStages const> restingStagesAt(double oversampledRate);

}  // namespace kv::modules::amp
