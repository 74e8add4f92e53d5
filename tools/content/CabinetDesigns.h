#pragma once

#include <string>
#include <vector>

#include "kv/base/Json.h"

/// The factory cab models: each cabinet of the gear lineup described by its physical
/// traits (speakers, cone size, back, depth, age of design), from which the speaker and
/// microphone responses of its cab model file are worked out. Pure and deterministic.
namespace kv::content {

/// What a cabinet is, as a player would describe it.
struct CabinetTraits {
    char const* file;  ///< below cabs/, e.g. "open-112-airy.json"
    char const* name;
    int speakers;
    double coneInches;
    bool openBack;
    double depth;       ///< metres
    bool bass;          ///< a bass cabinet: deeper resonance, a horn on the 10-inch ones
    double vintage;     ///< 0 modern and tight … 1 old paper cones and soft top end
    double brightness;  ///< -1 dark … +1 bright: where the top rolls off
    double midPeakHz;   ///< the cone's strongest break-up peak
    double midPeakDb;
    double lowMidDb;  ///< + thick, - scooped, around 250–600 Hz
};

/// The lineup's cabinets, one per cab model file a gear voice names.
std::vector<CabinetTraits> const& factoryCabinets();

/// The cab model file's JSON for a cabinet.
json cabModelJson(CabinetTraits const& cabinet);

}  // namespace kv::content
