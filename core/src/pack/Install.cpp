#include "kv/pack/Install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/FileNames.h"
#include "kv/base/Json.h"
#include "kv/pack/Manifest.h"
#include "kv/pack/PackFolder.h"
#include "kv/zip/Archive.h"

namespace kv::pack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view macMetadataFolder = "__MACOSX/";
constexpr std::string_view packJsonName = "pack.json";
/// The lock file in the packs folder (hidden, so no scan lists it) that one install holds
/// from its first look at the folder to its last rename.
constexpr std::string_view lockName = ".install.lock";

/// Every install takes the value before its increment, so two installs in one process
/// never share a staging folder, whatever the clock says.
std::atomic<std::uint64_t> counter{0};

/// Holds the staging folder until the install has moved it into place; on every other
/// way out the folder goes with everything written into it.
struct Cleanup {
    fs::path path;

    Cleanup() = default;
    Cleanup(Cleanup const&) = delete;
    Cleanup& operator=(Cleanup const&) = delete;
    ~Cleanup() {
        if (path.empty()) return;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

/// Holds the packs folder's install lock while it lives: installs of one folder, from
/// this process or another, run one after the other, so none of them finds a copy half
/// replaced by another (a rename that fails, an old copy stranded in ".replaced-").
class FolderLock {
public:
    explicit FolderLock(fs::path const& packsFolder) {
        descriptor =
            ::open((packsFolder / lockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            reason = std::error_code(errno, std::system_category()).message();
            return;
        }
        while (::flock(descriptor, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            reason = std::error_code(errno, std::system_category()).message();
            ::close(descriptor);
            descriptor = -1;
            return;
        }
    }
    ~FolderLock() {
        if (descriptor >= 0) ::close(descriptor);  // closing lets the lock go
    }
    FolderLock(FolderLock const&) = delete;
    FolderLock& operator=(FolderLock const&) = delete;

    bool held() const { return descriptor >= 0; }
    std::string reason;  ///< why the lock could not be taken

private:
    int descriptor = -1;
};

/// One file of the archive that the install writes.
struct PackFile {
    zip::Entry const* entry = nullptr;
    std::string relative;  ///< the name inside the pack: the root taken off
};

Installed refusal(std::string message) {
    Installed result;
    result.error = std::move(message);
    return result;
}

/// The answer that lets the caller ask the user about native code and try again.
Installed nativeRefusal(Info info) {
    Installed result = refusal(nativeWarning(info.id));
    result.info = std::move(info);
    result.nativeRefused = true;
    return result;
}

std::string landsOutside(std::string_view name) {
    return "the pack holds a file named " + quotedName(name) + ", which would land outside it";
}

std::string notAPack() {
    return "the file is not a pack: it has no pack.json";
}

/// A component between "/" separators that begins with "." but is neither "." nor "..":
/// .DS_Store and the like. "." and ".." stay, to be refused by the name check.
bool hasHiddenComponent(std::string_view name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view const part = name.substr(start, end - start);
        if (!part.empty() && part.front() == '.' && part != "." && part != "..") return true;
        start = end + 1;
    }
    return false;
}

/// The archive's files in directory order, without folders, Mac metadata and hidden files.
std::vector<PackFile> listedFiles(zip::Archive const& archive) {
    std::vector<PackFile> files;
    for (zip::Entry const& entry : archive.entries) {
        if (entry.directory || entry.name.starts_with(macMetadataFolder) || hasHiddenComponent(entry.name)) continue;
        files.push_back({&entry, entry.name});
    }
    return files;
}

/// The part of every name in front of the pack's own files: empty when pack.json lies at
/// the top, else the first name's top folder with its "/", which every name must share
/// and which must hold pack.json. Nothing when the archive holds no pack in either layout.
std::optional<std::string> rootOf(std::vector<PackFile> const& files) {
    if (std::any_of(files.begin(), files.end(), [](PackFile const& f) { return f.entry->name == packJsonName; }))
        return std::string();
    if (files.empty()) return std::nullopt;
    std::size_t const slash = files.front().entry->name.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string root = files.front().entry->name.substr(0, slash + 1);
    bool holdsPackJson = false;
    for (PackFile const& file : files) {
        std::string_view const name = file.entry->name;
        if (!name.starts_with(root)) return std::nullopt;
        if (name.size() == root.size() + packJsonName.size() && name.ends_with(packJsonName)) holdsPackJson = true;
    }
    if (!holdsPackJson) return std::nullopt;
    return root;
}

/// The id that the pack.json in `folder` declares, read the way the folder reader reads
/// small JSON files ("id" taken as text, empty when it is not); nothing when the file is
/// missing, unreadable or not a JSON object.
std::optional<std::string> declaredId(fs::path const& folder) {
    std::string message;
    std::optional<json> const document = readJsonFile(folder / packJsonName, message);
    if (!document || !document->is_object()) return std::nullopt;
    auto const id = document->find("id");
    if (id == document->end() || !id->is_string()) return std::string();
    return id->get<std::string>();
}

/// The name of a visible folder of the packs folder, other than the target, that already
/// holds the pack `id`; empty when there is none or the folder cannot be listed.
std::string folderHolding(fs::path const& packsFolder, std::string const& id) {
    std::error_code error;
    fs::directory_iterator entry(packsFolder, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        fs::path const& path = entry->path();
        if (isHidden(path) || path.filename() == id) continue;
        std::error_code typeError;
        if (!entry->is_directory(typeError)) continue;  // follows links, as the scan does
        if (declaredId(path) == id) return path.filename().string();
    }
    return {};
}

/// Writes `bytes` as a new plain file (never through a link), checking the write, the
/// sync and the close: a full disk often shows only at the last two, and a pack with a
/// short file must not be put in place.
bool writeWhole(fs::path const& file, std::span<std::byte const> bytes, kv::detail::FileCalls const& calls) {
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    auto const* data = reinterpret_cast<char const*>(bytes.data());
    std::size_t left = bytes.size();
    bool written = true;
    while (left > 0) {
        long const count = calls.write(fd, data, left);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            written = false;
            break;
        }
        data += count;
        left -= static_cast<std::size_t>(count);
    }
    written = written && calls.sync(fd) == 0;
    bool const closed = calls.close(fd) == 0;
    return written && closed;
}

/// Makes a rename durable; a folder that cannot be synced does not undo the rename.
void syncFolder(fs::path const& folder) {
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

std::string folderSuffix() {
    auto const nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    std::string suffix = std::to_string(nanoseconds.count());
    suffix.append(1, '-').append(std::to_string(counter.fetch_add(1)));
    return suffix;
}

std::string_view textOf(std::vector<std::byte> const& bytes) {
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

/// What the archive must pass before anything is written: its files with their names
/// inside the pack, and the pack's header. A refusal comes back as a finished result.
struct CheckedArchive {
    std::vector<PackFile> files;
    Info info;
};

std::variant<CheckedArchive, Installed> checkArchive(zip::Archive const& archive, InstallOptions options) {
    std::vector<PackFile> files = listedFiles(archive);
    if (files.size() > maxInstallFiles)
        return refusal("the pack holds more than " + std::to_string(maxInstallFiles) + " files");
    if (std::optional<std::string> const twice = archive.repeatedName())
        return refusal("the pack holds more than one file named " + quotedName(*twice));
    // The names the feed's own checks allow: no control byte, which would become part of
    // a file name and of every message that quotes it, and no two names of one folder
    // that differ only in case, one of which a case-blind file system would overwrite.
    std::vector<std::string> names;
    names.reserve(files.size());
    for (PackFile const& file : files) {
        if (hasControlByte(file.entry->name))
            return refusal("the pack holds a file named " + quotedName(file.entry->name) +
                           ", whose name has a control character");
        names.push_back(file.entry->name);
    }
    if (auto const clash = caseOnlyClash(names))
        return refusal("the pack holds the names " + quotedName(clash->first) + " and " +
                       quotedName(clash->second) + ", which differ only in case");
    std::optional<std::string> const root = rootOf(files);
    if (!root) return refusal(notAPack());

    // Every name and size is settled from the directory before anything is unpacked, so
    // a hostile archive costs nothing. The whole name must be safe too: a top folder
    // named ".." or "/" would be taken off, but is no name a pack is made with.
    std::uint64_t total = 0;
    for (PackFile& file : files) {
        std::string const& name = file.entry->name;
        file.relative = name.substr(root->size());
        if (!isSafeAssetPath(file.relative) || file.relative.front() == '@' || !isSafeAssetPath(name))
            return refusal(landsOutside(name));
        if (file.entry->size > maxInstallFileBytes)
            return refusal("the pack's file " + quotedName(file.relative) + " is larger than " +
                           std::to_string(maxInstallFileBytes / (1024 * 1024)) + " MB");
        total += file.entry->size;
    }
    if (total > maxInstallBytes)
        return refusal("the pack unpacks to more than " + std::to_string(maxInstallBytes >> 30) + " GB");

    auto const packJson = std::find_if(files.begin(), files.end(),
                                       [](PackFile const& file) { return file.relative == packJsonName; });
    if (packJson->entry->size > maxJsonFileBytes) return refusal("the pack's pack.json is too large");
    std::string message;
    std::optional<std::vector<std::byte>> const bytes = archive.read(*packJson->entry, maxJsonFileBytes, message);
    if (!bytes) return refusal("the pack is damaged: " + message);
    std::optional<json> const document = readJsonText(textOf(*bytes), message);
    if (!document) return refusal("the pack's pack.json is not valid JSON");
    std::optional<Info> info = readInfo(*document, message);
    if (!info) return refusal("the pack's " + message);

    if (!info->native.empty() && !options.allowNative) return nativeRefusal(std::move(*info));
    return CheckedArchive{std::move(files), std::move(*info)};
}

/// Unpacks every file into the staging folder; the first failure's message, or nothing.
std::optional<std::string> unpack(zip::Archive const& archive, std::vector<PackFile> const& files,
                                  fs::path const& staging, kv::detail::FileCalls const& calls) {
    fs::path const base = staging.lexically_normal();
    for (PackFile const& file : files) {
        // Compared by path components, never as text: "staging-x" is not inside "staging".
        fs::path const destination = (base / file.relative).lexically_normal();
        fs::path const inside = destination.lexically_relative(base);
        if (inside.empty() || *inside.begin() == ".." || inside == ".") return landsOutside(file.entry->name);

        std::string message;
        std::optional<std::vector<std::byte>> const bytes = archive.read(*file.entry, maxInstallFileBytes, message);
        if (!bytes) return "the pack is damaged: " + message;
        std::error_code ignored;
        fs::create_directories(destination.parent_path(), ignored);
        if (!writeWhole(destination, *bytes, calls))
            return "the pack's file " + quotedName(file.relative) + " could not be written";
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

Installed install(std::span<std::byte const> bytes, fs::path const& packsFolder, InstallOptions options,
                  kv::detail::FileCalls const& calls) {
    if (packsFolder.empty()) return refusal("there is no packs folder here");
    std::string message;
    std::optional<zip::Archive> const archive = zip::Archive::open(bytes, message);
    if (!archive) return refusal("the file is not a pack: " + message);

    std::variant<CheckedArchive, Installed> checked = checkArchive(*archive, options);
    if (Installed* refused = std::get_if<Installed>(&checked)) return std::move(*refused);
    auto& [files, info] = std::get<CheckedArchive>(checked);

    std::error_code error;
    fs::create_directories(packsFolder, error);
    FolderLock const lock(packsFolder);
    if (!lock.held()) return refusal("the packs folder cannot be written to: " + lock.reason);

    fs::path const target = packsFolder / info.id;
    if (std::string const other = folderHolding(packsFolder, info.id); !other.empty())
        return refusal("the pack " + quotedName(info.id) + " is already installed in the folder " +
                       quotedName(other) + "; remove that first");
    bool const replacing = fs::exists(target, error);
    if (replacing && declaredId(target) != info.id)
        return refusal("the packs folder already has a folder named " + quotedName(info.id) +
                       " that is not this pack");

    std::string const suffix = folderSuffix();
    Cleanup cleanup;
    cleanup.path = packsFolder / (".installing-" + suffix);
    if (!fs::create_directories(cleanup.path, error) && error)
        return refusal("the packs folder cannot be written to: " + error.message());
    if (std::optional<std::string> const failure = unpack(*archive, files, cleanup.path, calls))
        return refusal(*failure);
    std::optional<Pack> staged = readPack(cleanup.path, message);
    if (!staged) return refusal("the pack's " + message);
    // Consent is for what gets installed: the header as written is asked again, whatever
    // the archive's copy said when it was checked.
    if (!staged->info.native.empty() && !options.allowNative) return nativeRefusal(std::move(staged->info));

    fs::path const replaced = packsFolder / (".replaced-" + suffix);
    if (replacing) {
        fs::rename(target, replaced, error);
        if (error) return refusal("the installed copy of the pack could not be replaced: " + error.message());
    }
    fs::rename(cleanup.path, target, error);
    if (error) {
        std::error_code ignored;
        if (replacing) fs::rename(replaced, target, ignored);
        return refusal("the pack could not be put in the packs folder: " + error.message());
    }
    cleanup.path.clear();
    syncFolder(packsFolder);
    if (replacing) {
        std::error_code ignored;
        fs::remove_all(replaced, ignored);  // a leftover stays hidden; the install stands
    }

    Installed result;
    result.info = std::move(staged->info);
    result.folder = target;
    return result;
}

}  // namespace detail

std::optional<std::vector<std::byte>> archivedFile(std::span<std::byte const> bytes,
                                                   std::string_view relative) {
    std::string message;
    std::optional<zip::Archive> const archive = zip::Archive::open(bytes, message);
    if (!archive) return std::nullopt;
    std::vector<PackFile> const files = listedFiles(*archive);
    std::optional<std::string> const root = rootOf(files);
    if (!root) return std::nullopt;
    for (PackFile const& file : files)
        if (file.entry->name.size() == root->size() + relative.size() &&
            file.entry->name.starts_with(*root) && file.entry->name.ends_with(relative))
            return archive->read(*file.entry, maxInstallFileBytes, message);
    return std::nullopt;
}

Installed install(std::span<std::byte const> archive, fs::path const& packsFolder, InstallOptions options) {
    return detail::install(archive, packsFolder, options, kv::detail::systemFileCalls());
}

}  // namespace kv::pack
