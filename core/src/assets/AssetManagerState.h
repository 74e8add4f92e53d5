#pragma once

// The asset manager's shared state, used by its loading and its listing sources.

#include "kv/assets/AssetManager.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kv {

struct AssetManager::State {
    State(AssetKinds kinds, AssetLocations locations);

    /// Finds, reads and decodes the load's asset and settles it; a worker job.
    void run(AssetLoad& load, AssetKind const& kind, AssetLocations const& folders, double sampleRate);
    /// Erases entries whose object died. Caller holds `mutex`.
    void forgetExpired();

    struct Summarised {
        std::uint64_t size = 0;
        std::filesystem::file_time_type modified;
        std::optional<AssetSummary> summary;
    };

    AssetKinds const kinds;  // immutable: read without the lock

    mutable std::mutex mutex;  // guards everything below
    AssetLocations locations;
    std::unordered_map<std::string, std::weak_ptr<AssetLoad>> loads;
    std::unordered_map<std::string, std::weak_ptr<Asset const>> cache;
    std::unordered_map<std::string, Summarised> summaries;  // by the file's full path
};

namespace detail {
/// A name between double quotes, nothing escaped, as messages show names.
inline std::string inQuotes(std::string_view text) { return std::string(1, '"').append(text).append(1, '"'); }
/// A-Z lowered, every other byte kept: file extensions compare without case.
inline std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}
}  // namespace detail

}  // namespace kv
