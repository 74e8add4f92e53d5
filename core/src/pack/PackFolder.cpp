/*
 * Reads one pack folder from disk into a Pack: the header in pack.json, then the definitions in
 * its modules subfolder. A header that cannot be used fails the whole pack, while a bad module
 * file only adds a line to the pack's problems and reading goes on. Each file is parsed by
 * readJsonFile and checked by readInfo or readModule, and then the files a definition names are
 * looked up on disk.
 */
#include "kv/pack/PackFolder.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "kv/base/FileNames.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"
#include "kv/base/Utf8.h"
#include "kv/pack/Manifest.h"

namespace kv::pack {

namespace fs = std::filesystem;

namespace {

bool hasJsonExtension(std::string_view name) {
    std::size_t const dot = name.rfind('.');
    // ".json" is five bytes with its dot, so "clock.JSON" (size 10, dot at 5) goes on to the
    // lower-casing below, while "clock.json5" stops here.
    if (dot == std::string_view::npos || name.size() - dot != 5) return false;
    std::string extension(name.substr(dot));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension == ".json";
}

/// The names of the module files in `modules`, in byte order. A missing or unreadable
/// folder holds none; an error while listing keeps what was listed so far.
std::vector<std::string> moduleFileNames(fs::path const& modules) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entry(modules, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        std::string name = entry->path().filename().native();
        // Names passed over here leave no problem behind. The UTF-8 test matters because the name
        // ends up in messages and in the module's `file`.
        if (isHidden(entry->path()) || !isValidUtf8(name) || !hasJsonExtension(name)) continue;
        // A separate error code, so that an entry whose type cannot be read is skipped without
        // ending the loop, which stops on `error`.
        std::error_code typeError;
        if (!entry->is_regular_file(typeError)) continue;
        names.push_back(std::move(name));
    }
    // Directory order is unspecified. Sorting fixes which files fall within maxModuleFiles and
    // which of two files with the same id wins.
    std::sort(names.begin(), names.end());
    return names;
}

/// The first path the definition names that the pack does not hold: its face, else the
/// missing file of the slot that sorts last; empty when the pack holds them all.
std::string missingFile(fs::path const& folder, ModuleSpec const& spec) {
    auto const held = [&](std::string const& path) { return isFileInside(folder, folder / path); };
    if (!spec.face.empty() && spec.face != "base" && !held(spec.face)) return spec.face;
    for (auto slot = spec.assets.rbegin(); slot != spec.assets.rend(); ++slot)
        if (!held(slot->second)) return slot->second;
    return {};
}

}  // namespace

std::optional<json> readJsonText(std::string_view text, std::string& message) {
    json document = parseJsonOrDiscarded(text);
    // Bad input arrives as a discarded value, not as an exception, and becomes an ordinary message
    // here.
    if (document.is_discarded()) {
        message = "is not valid JSON";
        return std::nullopt;
    }
    return document;
}

std::optional<json> readJsonFile(fs::path const& path, std::string& message) {
    FileProblem problem = FileProblem::none;
    std::optional<std::string> const text = kv::readFile(path, maxJsonFileBytes, &problem);
    if (text) return readJsonText(*text, message);
    if (problem == FileProblem::missing)
        message = "cannot be read";
    else if (problem == FileProblem::tooLarge)
        message = "is larger than " + std::to_string(maxJsonFileBytes / 1024) + " KB";
    else
        message = "is not valid JSON";
    return std::nullopt;
}

bool isHidden(fs::path const& path) {
    fs::path const name = path.filename();
    // A path that ends in a slash has an empty filename and counts as hidden, which also keeps
    // front() off an empty string.
    return name.empty() || name.native().front() == '.';
}

bool isFileInside(fs::path const& folder, fs::path const& file) {
    std::error_code error;
    if (!fs::is_regular_file(fs::status(file, error)) || error) return false;
    fs::path const root = fs::weakly_canonical(folder, error);
    if (error) return false;
    fs::path const resolved = fs::weakly_canonical(file, error);
    if (error) return false;
    // Both paths have their links and ".." resolved by now, so a link is judged by where it leads.
    // With the root /packs/a, the file /packs/a/img/x.png becomes img/x.png and passes;
    // /packs/ab/x.png becomes ../ab/x.png and fails, though its text begins like the root.
    fs::path const inside = resolved.lexically_relative(root);
    return !inside.empty() && *inside.begin() != "..";
}

std::optional<Pack> readPack(fs::path const& folder, std::string& error) {
    std::string message;
    std::optional<json> const header = readJsonFile(folder / "pack.json", message);
    if (!header) {
        error = "pack.json " + message;
        return std::nullopt;
    }
    std::optional<Info> info = readInfo(*header, error);
    // readInfo has already put "pack.json" in front of its text, so nothing is added here.
    if (!info) return std::nullopt;
    Pack pack{.folder = folder, .info = std::move(*info), .modules = {}, .problems = {}};

    fs::path const modules = folder / "modules";
    std::vector<std::string> names = moduleFileNames(modules);
    if (names.size() > maxModuleFiles) {
        // The message has to be built before the resize, while names.size() is still the full
        // count.
        pack.problems.push_back("only the first " + std::to_string(maxModuleFiles) + " of " +
                                std::to_string(names.size()) + " module files were read");
        names.resize(maxModuleFiles);
    }

    std::set<std::string, std::less<>> takenIds;
    for (std::string const& fileName : names) {
        std::string const name = "modules/" + fileName;
        std::optional<json> const document = readJsonFile(modules / fileName, message);
        if (!document) {
            pack.problems.push_back(name + " " + message);
            continue;
        }
        std::optional<ModuleSpec> spec = readModule(*document, pack.info.id, message);
        if (!spec) {
            pack.problems.push_back(name + " " + message);
            continue;
        }
        spec->file = name;
        // An id counts as taken once a file got this far, even if its files are missing,
        // so which definition owns an id does not depend on the files it names.
        if (!takenIds.insert(spec->id).second) {
            pack.problems.push_back(name + " uses the id " + quotedName(spec->id) + " of another module");
            continue;
        }
        if (std::string const missing = missingFile(folder, *spec); !missing.empty()) {
            pack.problems.push_back(name + " names " + quotedName(missing) +
                                    ", which the pack does not hold");
            continue;
        }
        pack.modules.push_back(std::move(*spec));
    }
    return pack;
}

}  // namespace kv::pack
