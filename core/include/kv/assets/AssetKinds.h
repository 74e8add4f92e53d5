#pragma once

#include "kv/assets/AssetKind.h"

#include <string_view>
#include <vector>

namespace kv {

/// The ordered list of asset kinds the asset manager is built with; ids are unique and
/// kinds are never removed or replaced. Built once by its owner, then immutable: read
/// concurrently by the control thread and worker threads without a lock.
class AssetKinds {
public:
    /// "ir", "cab", "samples", "drums" in that order (the cab and drum kinds as their
    /// areas registered them), then a copy of each other kind registered in
    /// `detail::builtInAssetKinds()`; a registered kind whose id repeats an earlier one
    /// is left out.
    static AssetKinds withBuiltIns();

    /// Adds a kind; false (list unchanged) for an empty id, no decoder or an id already
    /// listed. The decoder is wrapped so that a std::exception from it becomes the error
    /// "This <name> file is damaged.", and the summariser so that one becomes no summary.
    bool add(AssetKind kind);

    /// The kind with exactly this id (case-sensitive), or null.
    AssetKind const* find(std::string_view id) const noexcept;

    auto begin() const noexcept { return kinds.begin(); }
    auto end() const noexcept { return kinds.end(); }
    std::size_t size() const noexcept { return kinds.size(); }

private:
    std::vector<AssetKind> kinds;
};

}  // namespace kv
