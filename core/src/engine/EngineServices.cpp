#include "kv/engine/EngineServices.h"

#include "kv/base/Json.h"

namespace kv {

// Libraries that do not serve presets or setlists yet read nothing and play no setlist.

std::optional<json> EngineLibraries::readPreset(std::filesystem::path const&) const {
    return std::nullopt;
}

std::optional<EngineLibraries::SetlistPosition> EngineLibraries::setlistPosition() const {
    return std::nullopt;
}

void EngineLibraries::goToStep(std::uint64_t) {}

}  // namespace kv
