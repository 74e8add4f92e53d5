#include "kv/engine/EngineServices.h"

#include "kv/base/Json.h"

namespace kv {

// Libraries that do not play setlists yet play none.

std::optional<EngineLibraries::SetlistPosition> EngineLibraries::setlistPosition() const {
    return std::nullopt;
}

void EngineLibraries::goToStep(std::uint64_t) {}

}  // namespace kv
