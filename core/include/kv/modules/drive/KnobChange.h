#pragma once

namespace kv::modules::drive {

/// Takes a knob's new position into `applied` and says whether it moved, so that a
/// circuit recomputes (tan, pow, a bias point) only what depends on a knob that changed.
inline bool moved(double& applied, double next) noexcept {
    if (next == applied) return false;
    applied = next;
    return true;
}

}  // namespace kv::modules::drive
