/*
 * Turns asset references into decoded assets shared between callers, working on a pool. A request
 * is checked and keyed, and its AssetLoad is returned at once; the posted job finds the bytes,
 * looks for the same content already decoded, decodes if need be and settles the load. One mutex
 * guards two maps of weak pointers, one joining equal requests and one joining equal content, so
 * assets live only as long as someone holds them. Reading and decoding run outside that mutex.
 */
#include "kv/assets/AssetManager.h"

#include "AssetManagerState.h"
#include "kv/base/ReadFile.h"
#include "kv/base/WorkerPool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace fs = std::filesystem;

namespace kv {

namespace {

std::string rateText(double sampleRate) {
    // Room for the largest double: 309 digits, a sign, the point, six decimals and the final zero
    // make 318 characters.
    char text[400];
    std::snprintf(text, sizeof text, "%.6f", sampleRate);
    return text;
}

std::string joined(std::vector<std::string> const& texts, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < texts.size(); ++i) result += (i > 0 ? std::string(separator) : "") + texts[i];
    return result;
}

void settleUnloaded(AssetLoad& load, std::string_view why) {
    std::string message = "could not load " + detail::inQuotes(load.ref.path) + ": " + std::string(why);
    load.settle(AssetStatus::failed, nullptr, std::move(message), {});
}

bool isRegularFile(fs::path const& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

/// The reader a kind that names files beside its own gets: names resolve in the asset's
/// own folder on disk, or, for embedded bytes, beside its asset path in the folders.
decltype(DecodeContext::related) relatedReader(std::string assetFolder, fs::path fileFolder, AssetLocations folders) {
    return [assetFolder = std::move(assetFolder), fileFolder = std::move(fileFolder), folders = std::move(folders)](
               std::string_view name, std::string& error) -> std::optional<std::vector<std::byte>> {
        // A pack path such as "@acme/kick.wav" passes the safety check, so it is refused
        // separately: names must stay beside the asset.
        if (!isSafeAssetPath(name) || packPathOf(name)) {
            error = detail::inQuotes(name) + " is not a path inside the instrument's folder";
            return std::nullopt;
        }
        std::vector<fs::path> candidates;
        // With a folder on disk only that folder is searched. Embedded bytes go through the search
        // folders instead: an asset at "@acme/kits/a.json" naming "kick.wav" looks for
        // "@acme/kits/kick.wav".
        if (!fileFolder.empty())
            candidates.push_back(fileFolder / name);
        else
            candidates = folders.candidates(assetFolder.empty() ? std::string(name) : assetFolder + "/" + std::string(name));
        for (fs::path const& candidate : candidates) {
            // The first regular file decides: if it can't be read, the later candidates aren't
            // tried.
            if (!isRegularFile(candidate)) continue;
            std::string reason;
            auto bytes = detail::readAssetFile(candidate, reason);
            if (!bytes) error = "could not read " + detail::inQuotes(name) + ": " + reason;
            return bytes;
        }
        error = detail::inQuotes(name) + " was not found beside it";
        return std::nullopt;
    };
}

}  // namespace

namespace detail {

// 64-bit FNV-1a, written as 16 hex digits with leading zeros; the 17th character is the final
// zero. No bytes at all give the start value, "cbf29ce484222325".
std::string fnv1aHex(std::span<std::byte const> bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::byte const b : bytes) {
        hash ^= std::uint64_t(b);
        hash *= 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::optional<std::vector<std::byte>> readAssetFile(fs::path const& file, std::string& error, std::uint64_t limitMiB) {
    std::error_code code;
    std::uintmax_t const size = fs::file_size(file, code);
    if (code) {
        error = code.message();
        return std::nullopt;
    }
    // The size is tested before reading, so an oversized file isn't loaded. The limit goes to the
    // reader as well, because the file may grow in between. A limit of 1 means 1048576 bytes.
    FileProblem problem = size > limitMiB << 20 ? FileProblem::tooLarge : FileProblem::none;
    std::optional<std::vector<std::byte>> bytes =
        problem == FileProblem::none ? kv::readFileBytes(file, limitMiB << 20, &problem) : std::nullopt;
    if (problem == FileProblem::tooLarge)
        error = "the file is larger than " + std::to_string(limitMiB) + " MB";
    else if (!bytes)
        error = "the file could not be read";
    return bytes;
}

}  // namespace detail

void AssetLoad::settle(AssetStatus result, AssetPtr decoded, std::string why, std::string where) noexcept {
    asset = std::move(decoded);
    message = std::move(why);
    detail = std::move(where);
    // Stored last, with release order: a thread that sees the new status through an acquire load
    // also sees the asset and the texts written above. Those are plain fields, so a load must not
    // be settled again once others may read it.
    status.store(result, std::memory_order_release);
}

AssetManager::State::State(AssetKinds kinds, AssetLocations locations)
    : kinds(std::move(kinds)), locations(std::move(locations)) {
    loads.max_load_factor(1.0f);
    cache.max_load_factor(1.0f);
    summaries.max_load_factor(1.0f);
}

// Needs the mutex held by the caller. Erases entries whose load or asset nobody holds any more,
// which keeps both maps from growing with every path ever asked for.
void AssetManager::State::forgetExpired() {
    std::erase_if(loads, [](auto const& entry) { return entry.second.expired(); });
    std::erase_if(cache, [](auto const& entry) { return entry.second.expired(); });
}

// Runs on a worker without the mutex, taking it only for the two cache visits. Every normal return
// has settled the load; exceptions are left to the job that calls this.
void AssetManager::State::run(AssetLoad& load, AssetKind const& kind, AssetLocations const& folders, double sampleRate) {
    AssetRef const& ref = load.ref;
    std::string const quoted = detail::inQuotes(ref.path);
    std::string where = "embedded in the preset";
    std::vector<std::byte> fileBytes;
    std::span<std::byte const> bytes = ref.embedded;
    if (ref.embedded.empty()) {
        fs::path found;
        for (fs::path const& candidate : folders.candidates(ref.path))
            if (isRegularFile(candidate)) {
                found = candidate;
                break;
            }
        if (found.empty()) {
            // Only a file found nowhere is "missing"; one that was found but can't be read or
            // decoded is "failed".
            load.settle(AssetStatus::missing, nullptr, quoted + " was not found in " + folders.describe(ref.path), {});
            return;
        }
        where = found.string();
        std::string error;
        auto read = detail::readAssetFile(found, error);
        if (!read) {
            load.settle(AssetStatus::failed, nullptr, "could not read " + quoted + ": " + error, where);
            return;
        }
        fileBytes = std::move(*read);
        bytes = fileBytes;
    }

    std::string contentKey = kind.id + "#" + detail::fnv1aHex(bytes) + ":" + std::to_string(bytes.size());
    if (kind.audio) contentKey += "@" + rateText(sampleRate);
    // Equal bytes in different places may refer to different neighbouring files, so such kinds are
    // shared only for the same path and place.
    if (kind.readsRelated) contentKey += "|" + ref.path + "|" + where;

    {
        std::lock_guard lock(mutex);
        // A miss leaves an empty entry behind; it is filled after decoding, or swept by
        // forgetExpired if decoding fails.
        if (AssetPtr shared = cache[contentKey].lock()) {
            load.settle(AssetStatus::ready, std::move(shared), {}, where);
            return;
        }
    }

    DecodeContext context;
    context.sampleRate = sampleRate;
    if (kind.readsRelated) {
        // "kits/rock/a.json" gives "kits/rock"; a path without a slash gives an empty folder, and
        // names then resolve at the top of the search folders.
        std::size_t const slash = ref.path.rfind('/');
        std::string assetFolder = slash == std::string::npos ? std::string() : ref.path.substr(0, slash);
        fs::path fileFolder = ref.embedded.empty() ? fs::path(where).parent_path() : fs::path();
        context.related = relatedReader(std::move(assetFolder), std::move(fileFolder), folders);
    }
    Decoded decoded = kind.decode(bytes, context);
    if (!decoded.asset) {
        std::string const reason = decoded.error.empty() ? "it is not a usable " + kind.name : decoded.error;
        load.settle(AssetStatus::failed, nullptr, "could not read " + quoted + ": " + reason, where);
        return;
    }
    {
        // Another job may have decoded the same content meanwhile: everyone shares the first.
        std::lock_guard lock(mutex);
        auto& entry = cache[contentKey];
        // The earlier asset wins and this job's own copy is dropped, so equal content ends up as
        // one object.
        if (AssetPtr earlier = entry.lock())
            decoded.asset = std::move(earlier);
        else
            entry = decoded.asset;
    }
    load.settle(AssetStatus::ready, std::move(decoded.asset), {}, where);
}

// Jobs copy this shared pointer, so a job that outlasts the manager still has its mutex, maps and
// kinds.
AssetManager::AssetManager(AssetKinds kinds, AssetLocations locations, WorkerPool& pool)
    : state(std::make_shared<State>(std::move(kinds), std::move(locations))), pool(pool) {}

AssetManager::~AssetManager() = default;

// Returns at once, and never null: a bad request yields a load that has already failed, with its
// reason. Equal requests get the same load while it is loading or ready.
std::shared_ptr<AssetLoad> AssetManager::load(AssetRef ref, double sampleRate) {
    AssetKind const* kind = state->kinds.find(ref.kind);
    std::string error, refPart;
    if (kind == nullptr) {
        error = "unknown asset kind " + detail::inQuotes(ref.kind);
    } else if (!ref.embedded.empty()) {
        refPart = "embedded:" + detail::fnv1aHex(ref.embedded) + ":" + std::to_string(ref.embedded.size());
        // A kind that reads files beside its own resolves them from the path, so equal
        // bytes under different paths are different loads.
        if (kind->readsRelated) refPart += "|" + ref.path;
    } else if (isSafeAssetPath(ref.path)) {
        std::string const extension = detail::lowerAscii(fs::path(ref.path).extension().string());
        // A kind that lists no extensions takes any file.
        bool const accepted = kind->extensions.empty() ||
                              std::find(kind->extensions.begin(), kind->extensions.end(), extension) != kind->extensions.end();
        if (accepted)
            refPart = "path:" + ref.path;
        else
            error = detail::inQuotes(ref.path) + " is not a supported " + kind->name + " file (" +
                    joined(kind->extensions, ", ") + ")";
    } else {
        error = detail::inQuotes(ref.path) + " is not a path inside the asset folders";
    }
    if (!error.empty()) {
        // Refused loads stay out of the map, so they replace nothing that others share.
        auto refused = std::make_shared<AssetLoad>(std::move(ref));
        refused->settle(AssetStatus::failed, nullptr, std::move(error), {});
        return refused;
    }

    std::string key = kind->id;
    if (kind->audio) key += "@" + rateText(sampleRate);
    key += "\n" + refPart;

    std::shared_ptr<AssetLoad> load;
    AssetLocations folders;
    {
        std::lock_guard lock(state->mutex);
        state->forgetExpired();
        // Looking up and filling the entry under one lock keeps two equal requests from both
        // starting a job.
        auto& entry = state->loads[key];
        if (auto existing = entry.lock()) {
            AssetStatus const status = existing->state();
            if (status == AssetStatus::loading || status == AssetStatus::ready) return existing;
        }
        // Absent, gone, missing or failed: a fresh attempt replaces it.
        load = std::make_shared<AssetLoad>(std::move(ref));
        entry = load;
        // Copied under the same lock, so a later setLocations doesn't affect this job.
        folders = state->locations;
    }
    // The raw kind pointer leads into the state's list, which the captured state keeps alive.
    auto job = [state = state, load, kind, folders = std::move(folders), sampleRate] {
        try {
            state->run(*load, *kind, folders, sampleRate);
        } catch (std::exception const& e) {
            // Settles only what is still loading, so an outcome already published isn't
            // overwritten.
            if (load->state() == AssetStatus::loading) settleUnloaded(*load, e.what());
        } catch (...) {
            // A decoder registered from elsewhere threw something else: left unsettled,
            // the load would stay `loading`, and every later request would share it.
            if (load->state() == AssetStatus::loading) settleUnloaded(*load, "an unexpected error");
        }
    };
    try {
        pool.post(std::move(job));
    } catch (std::exception const& e) {
        // If the job couldn't be queued, nobody else would settle the load, and equal requests
        // would go on sharing one that never finishes.
        if (load->state() == AssetStatus::loading) settleUnloaded(*load, e.what());
    }
    return load;
}

// Applies to loads started afterwards. A ready load that is still held goes on being returned for
// its path, since the request key doesn't include the folders.
void AssetManager::setLocations(AssetLocations locations) {
    std::lock_guard lock(state->mutex);
    state->locations = std::move(locations);
}

AssetLocations AssetManager::locations() const {
    std::lock_guard lock(state->mutex);
    return state->locations;
}

AssetKinds const& AssetManager::kinds() const noexcept { return state->kinds; }

// Counts distinct decoded assets that someone still holds; expired entries may still sit in the
// map, so its size would be too high.
std::size_t AssetManager::liveAssets() const {
    std::lock_guard lock(state->mutex);
    return std::size_t(std::count_if(state->cache.begin(), state->cache.end(),
                                     [](auto const& entry) { return !entry.second.expired(); }));
}

}  // namespace kv
