#include "kv/assets/AssetImport.h"

#include "kv/assets/AssetKinds.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/FileNames.h"
#include "kv/base/ReadFile.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace kv {

using detail::ImportConversion;
using detail::ImportConverter;

namespace {

constexpr std::size_t nameLimit = 120;        // bytes
constexpr std::uint64_t sizeLimit = 64 << 20;  // bytes

ImportKind const* kindOf(std::string_view kind) noexcept {
    for (ImportKind const& row : importKinds)
        if (row.id == kind) return &row;
    return nullptr;
}

std::string extensionOf(std::string_view fileName) {
    std::size_t const dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string extension(fileName.substr(dot));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return extension;
}

bool isUsableName(std::string_view name) noexcept {
    if (name.empty() || name.size() > nameLimit || name.front() == '.') return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '/' || c == ':' || c == '\\';
    });
}

std::string joined(std::span<std::string_view const> texts) {
    std::string result;
    for (std::size_t i = 0; i < texts.size(); ++i) result += (i > 0 ? ", " : "") + std::string(texts[i]);
    return result;
}

/// Whether the file holds exactly these bytes (it is read only when the sizes agree).
bool holdsExactly(fs::path const& file, std::span<std::byte const> bytes) {
    std::error_code error;
    if (!fs::is_regular_file(file, error) || fs::file_size(file, error) != bytes.size() || error) return false;
    std::optional<std::vector<std::byte>> const content = kv::readFileBytes(file, bytes.size());
    return content && std::equal(content->begin(), content->end(), bytes.begin(), bytes.end());
}

/// The converters the kinds' own areas registered, by kind id.
std::vector<std::pair<std::string, ImportConverter>>& importConverters() {
    static std::vector<std::pair<std::string, ImportConverter>> converters;
    return converters;
}

ImportConverter converterOf(std::string_view kind) {
    for (auto const& [id, converter] : importConverters())
        if (id == kind) return converter;
    return nullptr;
}

std::span<std::byte const> asBytes(std::string const& text) {
    return {reinterpret_cast<std::byte const*>(text.data()), text.size()};
}

/// Why the program's own reader of the kind refuses the file `name` as saved in `file`,
/// or nothing when it reads it (or the kind has no asset reader: presets are read by
/// their library). The file is read back from the disk, so what is checked is what a
/// load will meet.
std::optional<std::string> readBackProblem(fs::path const& file, std::string_view name,
                                           std::string_view kindId) {
    // The registered kinds are complete once static initialisation is over.
    static AssetKinds const kinds = AssetKinds::withBuiltIns();
    AssetKind const* kind = kinds.find(kindId);
    if (kind == nullptr) return std::nullopt;
    std::string const refused = quotedName(name) + " is not a usable " + kind->name;
    std::optional<std::vector<std::byte>> const bytes = kv::readFileBytes(file, sizeLimit);
    if (!bytes) return refused + ": it could not be read back";
    Decoded const decoded = kind->decode(*bytes, DecodeContext{});
    if (decoded.asset) return std::nullopt;
    return decoded.error.empty() ? refused : refused + ": " + decoded.error;
}

}  // namespace

bool detail::addImportConverter(std::string_view kind, ImportConverter converter) {
    importConverters().emplace_back(kind, converter);
    return true;
}

std::string importProblem(std::string_view kind, std::string_view fileName) {
    ImportKind const* row = kindOf(kind);
    // The kind and the name come from outside: quoted with their control bytes escaped.
    if (row == nullptr) return "can't import files of kind " + quotedName(kind);
    if (!isUsableName(fileName)) return quotedName(fileName) + " is not a usable file name";
    std::string const extension = extensionOf(fileName);
    if (std::find(row->extensions.begin(), row->extensions.end(), extension) == row->extensions.end())
        return quotedName(fileName) + " is not a " + std::string(kind) + " file (" + joined(row->extensions) + ")";
    return {};
}

Imported importAsset(fs::path const& library, std::string_view kind, std::string_view fileName,
                     std::span<std::byte const> bytes) {
    return detail::importAssetWith(library, kind, fileName, bytes, kv::detail::systemFileCalls());
}

Imported detail::importAssetWith(fs::path const& library, std::string_view kind, std::string_view fileName,
                                 std::span<std::byte const> bytes, kv::detail::FileCalls const& calls) {
    auto const fail = [](std::string error) { return Imported{{}, std::move(error), {}}; };
    if (std::string problem = importProblem(kind, fileName); !problem.empty()) return fail(std::move(problem));
    if (bytes.empty()) return fail("the file is empty");
    if (bytes.size() > sizeLimit) return fail("the file is larger than " + std::to_string(sizeLimit >> 20) + " MB");
    if (library.empty()) return fail("there is no user library to import into");
    ImportKind const& row = *kindOf(kind);

    std::string name(fileName);
    std::vector<std::string> notes;
    std::string converted;
    if (ImportConverter const converter = converterOf(kind)) {
        ImportConversion conversion = converter(name, extensionOf(name), bytes);
        if (!conversion.error.empty()) return fail(std::move(conversion.error));
        if (!conversion.fileName.empty()) {
            converted = std::move(conversion.bytes);
            bytes = asBytes(converted);
            name = std::move(conversion.fileName);
        }
        notes = std::move(conversion.notes);
    }

    fs::path const folder = library / row.folder;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(std::string("could not make the folder for ").append(kind) + " files: " + error.message());

    std::size_t const dot = name.rfind('.');
    std::string const stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string const extension = dot == std::string::npos ? std::string() : name.substr(dot);
    std::optional<std::string> chosen;
    for (int n = 1; n <= 99 && !chosen; ++n) {
        std::string const candidate = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + extension;
        fs::path const target = folder / candidate;
        std::error_code statusError;
        if (!fs::exists(fs::symlink_status(target, statusError)) || statusError) {
            chosen = candidate;
        } else if (holdsExactly(target, bytes)) {
            if (std::optional<std::string> problem = readBackProblem(target, name, kind))
                return fail(std::move(*problem));
            return {std::string(row.folder) + "/" + candidate, {}, std::move(notes)};
        }
    }
    if (!chosen) return fail("there are too many files called " + quotedName(name) + " already");

    // The durable write through "<name>.partial", which no asset kind lists, so a file
    // being written never carries an asset's name. The temporary file is created new
    // (never one left by a crash or planted there, never through a link: another
    // ".partial" name is taken then) and synced before it takes the name.
    kv::detail::WriteFailure failure;
    if (!kv::detail::writeDurably(folder / *chosen, {reinterpret_cast<char const*>(bytes.data()), bytes.size()},
                                  calls, kv::detail::temporaryNamesEndingIn(folder / *chosen, ".partial"),
                                  &failure)) {
        if (failure.step == kv::detail::WriteFailure::Step::rename)
            return fail("could not save " + quotedName(name) + ": " + failure.reason.message());
        return fail("could not save " + quotedName(name));
    }
    // Answered only once the kind's reader takes the file: a refusal now, with its
    // reason, rather than when a rig first loads it; the refused file goes again.
    if (std::optional<std::string> problem = readBackProblem(folder / *chosen, name, kind)) {
        std::error_code ignored;
        fs::remove(folder / *chosen, ignored);
        return fail(std::move(*problem));
    }
    return {std::string(row.folder) + "/" + *chosen, {}, std::move(notes)};
}

}  // namespace kv
