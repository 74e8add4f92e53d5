/*
 * Climbs from start to target by one step per `every` counts, then drops back from the target and
 * climbs again.
 */
#include "kv/practice/SpeedLadder.h"

#include <algorithm>

namespace kv {

double SpeedLadder::nextValue() const noexcept {
    if (current != target) {
        if (step <= 0.0) return target;
        return target > current ? std::min(current + step, target) : std::max(current - step, target);
    }
    // With start 60, target 100, step 5 and back 2, 100 is followed by 90; without a step the
    // value alternates between start and target.
    if (step <= 0.0) return start;
    double const drop = step * back;
    return target > start ? std::max(start, target - drop) : std::min(start, target + drop);
}

bool SpeedLadder::countOne() noexcept {
    if (!isMoving()) return false;
    if (++count < every) return false;
    ++steps;
    count = 0;
    current = nextValue();
    return true;
}

}  // namespace kv
