// Packs and asset identities: the registry, asset folders and libraries rebuilt from the
// packs folder, pack installation with the user's consent to native code, and the
// fingerprint presets record for an asset file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kv/assets/AssetKinds.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/FileNames.h"
#include "kv/engine/Engine.h"
#include "kv/engine/NativeApprovals.h"
#include "kv/feed/Sha256.h"
#include "kv/native/Loader.h"
#include "kv/native/Platform.h"
#include "kv/pack/Factories.h"
#include "kv/pack/HoldsFile.h"
#include "kv/pack/Install.h"
#include "kv/pack/Scan.h"
#include "kv/pack/ScanCache.h"
#include "kv/preset/Preset.h"

namespace kv {

std::optional<preset::AssetIdentity> Engine::assetIdentity(std::string_view path) const {
    for (std::filesystem::path const& candidate : assetManager.locations().candidates(path)) {
        std::ifstream file(candidate, std::ios::binary);
        if (!file.is_open()) continue;
        std::uint64_t hash = 14695981039346656037ull;
        std::uint64_t size = 0;
        char buffer[65536];
        while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
            for (std::streamsize i = 0; i < file.gcount(); ++i) {
                hash ^= static_cast<unsigned char>(buffer[i]);
                hash *= 1099511628211ull;
            }
            size += static_cast<std::uint64_t>(file.gcount());
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        return preset::AssetIdentity{hex, size};
    }
    return std::nullopt;
}

namespace {

void appendProblems(std::vector<std::string>& problems, std::vector<std::string> more) {
    problems.insert(problems.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
}

/// Lets a pack's library load only when an approval names the pack, the listed path and
/// the SHA-256 of the very file the descriptor holds, which is what then loads.
native::LibraryGate approvalGate(std::vector<NativeApproval> const& approvals, std::string const& packId) {
    return [&approvals, &packId](std::string_view listedPath, int descriptor) -> std::optional<std::string> {
        auto const names = [&](NativeApproval const& approval) {
            return approval.pack == packId && approval.library == listedPath;
        };
        if (std::any_of(approvals.begin(), approvals.end(), names)) {
            std::optional<std::string> const sha256 = sha256OfDescriptor(descriptor);
            auto const matches = [&](NativeApproval const& approval) {
                return names(approval) && approval.sha256 == sha256;
            };
            if (sha256 && std::any_of(approvals.begin(), approvals.end(), matches)) return std::nullopt;
        }
        return std::string(notApprovedProblem);
    };
}

/// The SHA-256 of an installed pack's file; none when it cannot be read.
std::optional<std::string> installedSha256(pack::Installed const& installed, std::string const& library) {
    std::optional<std::filesystem::path> const file = pack::heldFile(installed.folder, library);
    if (!file) return std::nullopt;
    int const descriptor = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::optional<std::string> sha256 = sha256OfDescriptor(descriptor);
    ::close(descriptor);
    return sha256;
}

}  // namespace

void Engine::reloadPacks() {
    // A check in flight may have looked before whatever this reload is for.
    packWatch.forget();
    std::string fingerprint = pack::fingerprint(options.packsFolder);
    pack::Scan scan = pack::rememberedScan(options.packsFolder, fingerprint);
    applyPacks(std::move(fingerprint), std::move(scan));
}

void Engine::applyPacks(std::string fingerprint, pack::Scan scan) {
    packFingerprint = std::move(fingerprint);
    lastPackCheck = std::chrono::steady_clock::now();
    registry.removePackModules();
    packProblems.clear();
    if (!scan.problems.empty()) packProblems[""] = scan.problems;
    std::vector<NativeApproval> const approvals =
        options.nativeModules ? readApprovals(options.nativeApprovals) : std::vector<NativeApproval>{};
    for (pack::Pack const& pack : scan.packs) {
        std::vector<std::string> problems = pack.problems;
        for (ModuleFactory& factory : pack::factories(pack, registry, assetManager.kinds(), problems))
            appendProblems(problems, registry.add(std::move(factory)));
        if (!pack.info.native.empty()) {
            if (options.nativeModules) {
                for (ModuleFactory& factory :
                     native::factories(pack, problems, approvalGate(approvals, pack.info.id)))
                    appendProblems(problems, registry.add(std::move(factory)));
            } else {
                problems.emplace_back("its native modules are switched off here");
            }
        }
        if (!problems.empty()) packProblems[pack.info.id] = std::move(problems);
    }
    packs = std::move(scan.packs);

    AssetLocations locations = assetManager.locations();
    if (!options.packsFolder.empty()) locations.packFolders = std::move(scan.folders);
    locations.packFolderById.clear();
    for (pack::Pack const& pack : packs) locations.packFolderById.insert_or_assign(pack.info.id, pack.folder);
    assetManager.setLocations(std::move(locations));

    pressCache.clear();
    for (auto const& track : tracks)
        if (!track->id.empty() && !track->leaving) track->stale = true;
    if (packReloads++ != 0) {
        presetLibrary.refresh(assetManager.locations());
        setlistLibrary.refresh(assetManager.locations());
        modulePresetLibrary.refresh(assetManager.locations());
    }
}

pack::Installed detail::installApproved(std::span<std::byte const> archive,
                                        std::filesystem::path const& packsFolder,
                                        pack::InstallOptions install, std::filesystem::path const& approvals,
                                        kv::detail::FileCalls const& calls) {
    pack::Installed result = pack::detail::install(archive, packsFolder, install, calls);
    if (!result.error.empty() || !install.allowNative) return result;
    std::string const library = native::libraryFor(result.info.native);
    if (library.empty()) return result;
    // The consent is the user's answer about the archive they chose, so it covers the
    // library's bytes as that archive holds them, and only when the installed file holds
    // the same: whatever lies in the packs folder now is never what gets approved. A
    // write of the approvals that fails leaves the library unapproved, not loaded.
    std::optional<std::vector<std::byte>> const agreed = pack::archivedFile(archive, library);
    if (!agreed) return result;
    std::string sha256 = feed::sha256Hex(*agreed);
    if (installedSha256(result, library) != sha256) {
        result.error = "the pack's native library " + quotedName(library) +
                       " in the packs folder is not the one in the pack you allowed, so it was not approved";
        return result;
    }
    (void)recordApproval(approvals, NativeApproval{result.info.id, library, std::move(sha256)});
    return result;
}

namespace {

/// The install and the consent that goes with it; any thread.
pack::Installed installAndApprove(std::span<std::byte const> archive, std::filesystem::path const& packsFolder,
                                  pack::InstallOptions install, std::filesystem::path const& approvals) {
    return detail::installApproved(archive, packsFolder, install, approvals, kv::detail::systemFileCalls());
}

}  // namespace

pack::Installed Engine::installPack(std::span<std::byte const> archive, pack::InstallOptions install) {
    pack::Installed result = installAndApprove(archive, options.packsFolder, install, options.nativeApprovals);
    if (result.error.empty()) reloadPacks();
    return result;
}

std::shared_ptr<PendingInstall> Engine::startInstall(std::vector<std::byte> archive, pack::InstallOptions install,
                                                     std::function<void()> finished) {
    auto pending = std::make_shared<PendingInstall>();
    pool.post([pending, archive = std::move(archive), install, folder = options.packsFolder,
               approvals = options.nativeApprovals, finished = std::move(finished)] {
        try {
            pending->result = installAndApprove(archive, folder, install, approvals);
            if (pending->result.error.empty()) {
                std::string fingerprint = pack::fingerprint(folder);
                pack::Scan scan = pack::rememberedScan(folder, fingerprint);
                pending->scan = PackWatch::Found{std::move(fingerprint), std::move(scan)};
            }
        } catch (...) {
            // Out of memory: the pack may be on disk, and the folder check will find it.
            pending->result.error = "the pack could not be installed: out of memory";
            pending->scan.reset();
        }
        pending->done.store(true, std::memory_order_release);
        if (finished) finished();
    });
    return pending;
}

pack::Installed Engine::finishInstall(PendingInstall& pending) {
    if (!pending.done.load(std::memory_order_acquire)) {
        pack::Installed running;
        running.error = "the pack is still being installed";
        return running;
    }
    if (pending.scan) {
        // The scan was taken after the install: a check started before it looked too early.
        packWatch.forget();
        applyPacks(std::move(pending.scan->fingerprint), std::move(pending.scan->scan));
        pending.scan.reset();
    }
    return pending.result;
}

void Engine::setAssetLocations(AssetLocations locations) {
    locations.packFolderById = assetManager.locations().packFolderById;
    assetManager.setLocations(std::move(locations));
}

}  // namespace kv
