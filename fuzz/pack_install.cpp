// Pack archives as the installer and the feed's pack summaries read them. Each input is
// installed into a fresh packs folder four folders deep inside a scratch folder: nothing
// may appear outside the packs folder, a failure must leave it empty, a success must leave
// only the pack's own folder (beside the install lock) holding plain files and folders,
// never a link, no name with a control byte and no two names of one folder that differ
// only in case. The archive's copy of each installed file is what archivedFile gives.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/FileNames.h"
#include "kv/base/ReadFile.h"
#include "kv/feed/PackSummary.h"
#include "kv/pack/Install.h"
#include "kv/pack/Manifest.h"

namespace fs = std::filesystem;

namespace {

// Syncing every staged file would only slow the search for paths that escape.
int skipSync(int) {
    return 0;
}

/// Every path below `folder` is `packs`, a folder on the way to it, or inside it.
bool staysInside(fs::path const& folder, fs::path const& packs) {
    std::error_code error;
    fs::recursive_directory_iterator entry(folder, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        fs::path const inside = entry->path().lexically_relative(packs);
        fs::path const below = packs.lexically_relative(entry->path());
        bool const onTheWay = !below.empty() && *below.begin() != "..";
        if (!onTheWay && (inside.empty() || *inside.begin() == "..")) return false;
    }
    return !error;
}

/// Only plain files and folders below `folder`, named as the pack rules allow, each file
/// holding what the archive holds under its name.
bool holdsOnlyThePacksFiles(fs::path const& folder, std::span<std::byte const> archive) {
    std::error_code error;
    std::vector<std::string> names;
    fs::recursive_directory_iterator entry(folder, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        fs::file_status const status = entry->symlink_status(error);
        if (error || (status.type() != fs::file_type::regular && status.type() != fs::file_type::directory))
            return false;
        std::string const name = entry->path().lexically_relative(folder).generic_string();
        if (kv::hasControlByte(name)) return false;
        names.push_back(name);
        if (status.type() == fs::file_type::regular &&
            kv::pack::archivedFile(archive, name) !=
                kv::readFileBytes(entry->path(), kv::pack::maxInstallFileBytes))
            return false;
    }
    return !error && !kv::caseOnlyClash(names);
}

}  // namespace

KV_FUZZ_TARGET(pack_install) {
    // Removed with everything in it at exit; in memory where the system offers it, since
    // each input writes files.
    static kv::fuzz::Scratch const scratch("install", kv::fuzz::fastScratchBase());
    auto const bytes = kv::fuzz::bytesOf(data, size);

    std::string error = "untouched";
    std::optional<kv::feed::PackSummary> const summary = kv::feed::summarizePack(bytes, error);
    if (summary.has_value() != (error == "untouched")) std::abort();

    fs::path const packs = scratch.path() / "a" / "b" / "c" / "d" / "Packs";
    std::error_code ignored;
    fs::remove_all(scratch.path() / "a", ignored);
    fs::create_directories(packs, ignored);

    kv::detail::FileCalls calls = kv::detail::systemFileCalls();
    calls.sync = &skipSync;
    kv::pack::InstallOptions const options{.allowNative = size % 2 == 1};
    kv::pack::Installed const result = kv::pack::detail::install(bytes, packs, options, calls);

    if (!staysInside(scratch.path(), packs)) std::abort();
    std::size_t entries = 0;
    for (fs::directory_iterator entry(packs, ignored); !ignored && entry != fs::directory_iterator();
         entry.increment(ignored))
        if (entry->path().filename() != ".install.lock") ++entries;
    if (result.error.empty()) {
        if (result.folder != packs / result.info.id || entries != 1 ||
            !holdsOnlyThePacksFiles(result.folder, bytes))
            std::abort();
    } else {
        if (entries != 0 || !result.folder.empty()) std::abort();
        if (result.nativeRefused &&
            (options.allowNative || result.error != kv::pack::nativeWarning(result.info.id)))
            std::abort();
    }
    return 0;
}
