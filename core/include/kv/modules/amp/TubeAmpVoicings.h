#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/dsp/ToneStack.h"
#include "kv/dsp/TriodeStage.h"

namespace kv::modules::amp {

/// One triode stage of a voicing: its components and the gain on the way into it (dB).
struct VoicingStage {
    dsp::TriodeStageParts parts;
    double gainDb = 0.0;
};

/// The most triode stages a voicing has.
inline constexpr std::uint64_t maxStages = 4;

/// One amp voicing: the circuit values the tube amp is built from. Corners are in hertz:
/// the input and output high-passes at the sample rate, everything else at the
/// oversampled rate. Plain constant data.
struct Voicing {
    std::string_view name;
    double inputHighPassHz = 20.0;
    double brightHz = 3000.0;
    double brightDb = 0.0;  ///< the shelf's boost at gain 0 with bright on; none at gain 10
    double driveMinDb = -40.0;
    double driveMaxDb = 0.0;
    std::uint64_t stageCount = 2;  ///< 1 … maxStages are used
    std::array<VoicingStage, maxStages> stages{};
    std::uint64_t toneStackAfter = 1;  ///< counted from 1
    dsp::ToneStackParts toneStack;
    double masterMinDb = -30.0;
    double masterMaxDb = 6.0;
    double powerBias = 0.0;
    double powerSag = 0.0;
    double presenceHz = 4000.0;
    double presenceDb = 0.0;
    double resonanceHz = 100.0;
    double resonanceDb = 0.0;
    double outputHighPassHz = 40.0;
    double outputLowPassHz = 12000.0;
    double levelCompensation = 0.0;  ///< how much of a drive change the output level takes back, 0 … 1
    double levelTrimDb = 0.0;
};

/// The labels of the twelve voicings, in table order (the choices of "voicing").
inline constexpr std::array<std::string_view, 12> voicingNames = {
    "Sparkle Clean", "Amber Crunch", "Molten Lead", "Sunbaked Edge", "Chime Box",    "Brickwork Crunch",
    "Iron Gain",     "Razor Metal",  "Deep Bass",   "Studio Direct", "Velvet Drive", "Buzz Box"};

/// The voicing table, indexed by the voicing number 0 … 11. Shared by every tube amp.
extern std::array<Voicing, 12> const voicings;

}  // namespace kv::modules::amp
