#include "kv/pack/ScanCache.h"

#include <algorithm>
#include <system_error>

#include "kv/base/AtomicWrite.h"
#include "kv/base/EngineVersion.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/base/ReadFile.h"
#include "kv/pack/Manifest.h"
#include "kv/pack/PackFolder.h"

namespace kv::pack {

namespace fs = std::filesystem;

namespace {

constexpr char const* cacheName = ".scan.json";

/// pack.json's form of a header; optional keys only when they hold something.
json infoJson(Info const& info) {
    json header = {{"author", info.author},   {"format", 1},       {"id", info.id},
                   {"license", info.license}, {"name", info.name}, {"version", info.version}};
    if (!info.description.empty()) header["description"] = info.description;
    if (!info.native.empty()) header["native"] = info.native;
    return header;
}

/// A module file's form of a definition, without its `file`. A setting's float is
/// widened to double, whose shortest form reads back to the same float.
json moduleJson(ModuleSpec const& spec) {
    json module = {{"base", spec.base}, {"id", spec.id}, {"name", spec.name}, {"version", spec.version}};
    if (!spec.assets.empty()) module["assets"] = spec.assets;
    if (!spec.category.empty()) module["category"] = spec.category;
    if (!spec.description.empty()) module["description"] = spec.description;
    if (!spec.face.empty()) module["face"] = spec.face;
    if (!spec.tags.empty()) module["tags"] = spec.tags;
    if (!spec.params.empty()) {
        json params = json::object();
        for (ParamSetting const& setting : spec.params) {
            json const value = static_cast<double>(setting.value);
            params[setting.id] = setting.fixed ? json{{"fixed", true}, {"value", value}} : value;
        }
        module["params"] = std::move(params);
    }
    return module;
}

/// The cache document. Every folder of a scan is the packs folder joined with one name,
/// so the name is the folder relative to the packs folder.
json scanJson(std::string_view fingerprint, Scan const& scan) {
    json folders = json::array();
    for (fs::path const& folder : scan.folders) folders.push_back(folder.filename().native());
    json packs = json::array();
    for (Pack const& pack : scan.packs) {
        json modules = json::array();
        for (ModuleSpec const& spec : pack.modules)
            modules.push_back(json{{"file", spec.file}, {"module", moduleJson(spec)}});
        packs.push_back(json{{"folder", pack.folder.filename().native()},
                             {"info", infoJson(pack.info)},
                             {"modules", std::move(modules)},
                             {"problems", pack.problems}});
    }
    return json{{"engine", std::string(engineVersionString())},
                {"fingerprint", std::string(fingerprint)},
                {"folders", std::move(folders)},
                {"format", 1},
                {"packs", std::move(packs)},
                {"problems", scan.problems}};
}

bool isTextList(json const* value) {
    return value != nullptr && value->is_array() &&
           std::all_of(value->begin(), value->end(), [](json const& item) { return item.is_string(); });
}

/// A cached folder is trusted only as one visible name inside the packs folder: a crafted
/// cache must not move a pack, its assets or its native library anywhere else.
bool isFolderName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<Pack> packOf(json const& entry, fs::path const& packsFolder,
                           std::vector<std::string> const& folderNames) {
    if (!entry.is_object()) return std::nullopt;
    json const* const folder = jsonRead::find(entry, "folder");
    if (folder == nullptr || !folder->is_string()) return std::nullopt;
    std::string const& name = folder->get_ref<std::string const&>();
    if (!isFolderName(name) || std::find(folderNames.begin(), folderNames.end(), name) == folderNames.end())
        return std::nullopt;
    json const* const header = jsonRead::find(entry, "info");
    if (header == nullptr) return std::nullopt;
    std::string error;
    std::optional<Info> info = readInfo(*header, error);
    if (!info) return std::nullopt;
    json const* const problems = jsonRead::find(entry, "problems");
    if (!isTextList(problems)) return std::nullopt;
    json const* const modules = jsonRead::find(entry, "modules");
    if (modules == nullptr || !modules->is_array()) return std::nullopt;

    Pack pack{.folder = packsFolder / name,
              .info = std::move(*info),
              .modules = {},
              .problems = problems->get<std::vector<std::string>>()};
    for (json const& module : *modules) {
        json const* const file = jsonRead::find(module, "file");
        json const* const definition = jsonRead::find(module, "module");
        if (file == nullptr || !file->is_string() || definition == nullptr) return std::nullopt;
        std::optional<ModuleSpec> spec = readModule(*definition, pack.info.id, error);
        if (!spec) return std::nullopt;
        spec->file = file->get<std::string>();
        pack.modules.push_back(std::move(*spec));
    }
    return pack;
}

std::optional<Scan> readScanCache(fs::path const& packsFolder, std::string_view fingerprint) {
    fs::path const file = scanCacheFile(packsFolder);
    std::optional<std::string> const text = kv::readFile(file, maxScanCacheBytes);
    if (!text) return std::nullopt;
    return detail::scanFromCacheText(*text, packsFolder, fingerprint);
}

}  // namespace

fs::path scanCacheFile(fs::path const& packsFolder) {
    if (packsFolder.empty()) return {};
    return packsFolder / cacheName;
}

namespace detail {

std::optional<Scan> scanFromCacheText(std::string_view text, fs::path const& packsFolder,
                                      std::string_view fingerprint) {
    json const document = parseJsonOrDiscarded(text);
    if (!document.is_object()) return std::nullopt;  // a parse error is discarded, not an object
    if (json const* const format = jsonRead::find(document, "format");
        format == nullptr || !jsonRead::isWholeIn(*format, 1, 1))
        return std::nullopt;
    if (!jsonRead::isText(jsonRead::find(document, "engine"), engineVersionString()) ||
        !jsonRead::isText(jsonRead::find(document, "fingerprint"), fingerprint))
        return std::nullopt;
    json const* const folders = jsonRead::find(document, "folders");
    json const* const problems = jsonRead::find(document, "problems");
    json const* const packs = jsonRead::find(document, "packs");
    if (!isTextList(folders) || !isTextList(problems) || packs == nullptr || !packs->is_array())
        return std::nullopt;

    Scan result;
    std::vector<std::string> const folderNames = folders->get<std::vector<std::string>>();
    for (std::string const& name : folderNames) {
        if (!isFolderName(name)) return std::nullopt;
        result.folders.push_back(packsFolder / name);
    }
    result.problems = problems->get<std::vector<std::string>>();
    for (json const& entry : *packs) {
        std::optional<Pack> pack = packOf(entry, packsFolder, folderNames);
        if (!pack) return std::nullopt;
        result.packs.push_back(std::move(*pack));
    }
    return result;
}

std::optional<std::string> cacheText(std::string_view fingerprint, Scan const& scan) {
    try {
        return scanJson(fingerprint, scan).dump();
    } catch (json::type_error const&) {
        // A name or text that is not UTF-8 (the fingerprint holds file names as the file
        // system spells them) has no JSON form.
        return std::nullopt;
    }
}

Scan rememberedScan(fs::path const& packsFolder, std::string_view fingerprint,
                    kv::detail::FileCalls const& calls) {
    std::error_code error;
    if (packsFolder.empty() || !fs::is_directory(packsFolder, error)) return scan(packsFolder);
    if (std::optional<Scan> remembered = readScanCache(packsFolder, fingerprint))
        return std::move(*remembered);

    Scan fresh = scan(packsFolder);
    fs::path const file = scanCacheFile(packsFolder);
    if (fresh.folders.empty()) {
        fs::remove(file, error);
        return fresh;
    }
    // The write checks every step before its rename, so a full disk never puts a
    // truncated cache in place of a good one; a failed write only costs the next scan.
    if (std::optional<std::string> const text = cacheText(fingerprint, fresh))
        (void)kv::detail::writeAtomically(file, *text, calls);
    return fresh;
}

}  // namespace detail

Scan rememberedScan(fs::path const& packsFolder, std::string_view fingerprint) {
    return detail::rememberedScan(packsFolder, fingerprint, kv::detail::systemFileCalls());
}

}  // namespace kv::pack
