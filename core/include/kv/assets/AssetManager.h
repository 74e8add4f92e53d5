#pragma once

#include "kv/assets/Asset.h"
#include "kv/assets/AssetKinds.h"
#include "kv/assets/AssetLocations.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv {

class WorkerPool;

/// What a caller asks the asset manager for.
struct AssetRef {
    std::string kind;  ///< an asset kind id, e.g. "ir"
    /// A plain asset path (searched in every asset folder) or "@pack/inner/path".
    std::string path;
    /// The asset's own bytes when the reference carries them (stored inside a preset);
    /// then no file is looked for and `path` only names it and anchors related files.
    std::vector<std::byte> embedded;
};

enum class AssetStatus : std::int32_t { loading = 0, ready = 1, missing = 2, failed = 3 };

/// One load, shared by every caller that asked for the same thing; made only by the
/// manager. Settled once by its job: the job writes `asset`, `message` and `detail`,
/// then publishes `status` with release ordering. Readers load `status` (acquire) and
/// read the other fields only after seeing something other than `loading`; from then
/// on the load never changes.
struct AssetLoad {
    explicit AssetLoad(AssetRef ref) : ref(std::move(ref)) {}

    AssetStatus state() const noexcept { return status.load(std::memory_order_acquire); }
    /// Writes the result, status last. Called once, by the manager or its job.
    void settle(AssetStatus result, AssetPtr decoded, std::string why, std::string where) noexcept;

    AssetRef const ref;  ///< as the first caller gave it
    AssetPtr asset;      ///< null unless ready
    std::string message; ///< why the load is missing or failed; empty when ready
    /// The full path of the file read, or "embedded in the preset"; empty when unknown.
    std::string detail;
    std::atomic<AssetStatus> status{AssetStatus::loading};
};

/// One file found by `AssetManager::list`.
struct AssetFile {
    std::string path;    ///< relative to its folder, "/"-separated: what an AssetRef names
    std::string kind;    ///< the kind id it was listed as
    std::string source;  ///< "user", "pack" or "factory"
    std::optional<AssetSummary> summary;
};

/// Turns asset references into decoded, immutable assets on the worker pool, sharing
/// equal loads in flight and equal decoded content while anyone holds it. The manager
/// keeps only weak references: an asset lives exactly as long as its users.
///
/// Threads: every member may be called from any thread (the engine uses the control
/// thread); jobs run on the pool. One mutex guards the folders, the maps and the summary
/// cache; it is never held while a file is read, hashed or decoded. Jobs hold their own
/// share of the state, so the manager may be destroyed with jobs in flight; the pool
/// must outlive every job. Nothing here throws towards the caller except on
/// running out of memory.
class AssetManager {
public:
    AssetManager(AssetKinds kinds, AssetLocations locations, WorkerPool& pool);
    ~AssetManager();
    AssetManager(AssetManager const&) = delete;
    AssetManager& operator=(AssetManager const&) = delete;

    /// Starts (or joins) a load; never null. Refused references come back already
    /// failed with their message. Does no file access. `sampleRate` in Hz matters only
    /// to kinds with the `audio` flag.
    std::shared_ptr<AssetLoad> load(AssetRef ref, double sampleRate);

    /// New folders for loads and lists that start afterwards.
    void setLocations(AssetLocations locations);
    AssetLocations locations() const;
    AssetKinds const& kinds() const noexcept;
    /// Decoded assets still alive in the content cache (a diagnostic).
    std::size_t liveAssets() const;

    /// The files of the given kinds in every asset folder, sorted by path; a user file
    /// hides a pack's or the factory's of the same relative path, an earlier pack a later
    /// one. Hidden names are skipped; at most 5000 files. Blocks on file access; posts no
    /// jobs.
    std::vector<AssetFile> list(std::span<std::string const> kindIds) const;
    /// The kind's summary of one file (at most 16 MiB), remembered per file size and
    /// last-write time so that unchanged files are not read again.
    std::optional<AssetSummary> summarise(AssetKind const& kind, std::filesystem::path const& file) const;

    struct State;

private:
    std::shared_ptr<State> state;
    WorkerPool& pool;
};

namespace detail {
/// Files above this many mebibytes are refused by the manager's reads (exactly the limit
/// is allowed).
inline constexpr std::uint64_t assetReadLimitMiB = 1024;
/// Reads a whole file, or fills `error`: the system's message, "the file is larger than
/// 1024 MB" (the limit) or "the file could not be read".
std::optional<std::vector<std::byte>> readAssetFile(std::filesystem::path const& file, std::string& error,
                                                    std::uint64_t limitMiB = assetReadLimitMiB);
/// The 64-bit FNV-1a hash of the bytes as 16 lower-case hexadecimal digits.
std::string fnv1aHex(std::span<std::byte const> bytes);
}  // namespace detail

}  // namespace kv
