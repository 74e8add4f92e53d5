/*
 * Loads the core's state from the settings at construction and writes it back with `store`. State
 * the core refused is kept as it was until the session changes, so it is not overwritten by
 * untouched defaults.
 */
#include "kv/app/SavedState.h"

#include <optional>
#include <span>
#include <vector>

#include "kv/app/AppSettings.h"
#include "kv/host/PluginCore.h"
#include "kv/host/StateText.h"

namespace kv::app {
namespace {

constexpr char const* stateKey = "filterState";

}  // namespace

SavedState::SavedState(host::PluginCore& core, SettingsStore const& settings) {
    std::optional<std::vector<std::byte>> const bytes = host::decodeStateText(settings.get(stateKey));
    if (bytes && !bytes->empty()) {
        took = core.loadState({reinterpret_cast<std::uint8_t const*>(bytes->data()), bytes->size()});
        refusedState = !took;
    }
    // Read after loading, so changes made by the load itself do not count as edits.
    startRevision = core.engine.session().revision();
}

void SavedState::store(host::PluginCore& core, SettingsStore& settings) const {
    if (refusedState && core.engine.session().revision() == startRevision) return;
    std::vector<std::uint8_t> const bytes = core.saveState();
    settings.set(stateKey,
                 host::encodeStateText({reinterpret_cast<std::byte const*>(bytes.data()), bytes.size()}));
}

}  // namespace kv::app
