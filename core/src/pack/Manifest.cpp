/*
 * Turns parsed JSON documents into checked Info and ModuleSpec values, or refuses them with a
 * message for the user. readInfo handles the pack header and readModule one module definition, and
 * both rely on the small readers above them, which stop at the first problem and leave a message
 * fragment without its subject. Whoever knows the file name puts it in front of that fragment. The
 * header has to be read first, because readModule needs the pack's id to check that a module's id
 * lies beneath it. Whether a named file exists is settled later, in readPack.
 */
#include "kv/pack/Manifest.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "kv/assets/AssetLocations.h"
#include "kv/base/FileNames.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"

namespace kv::pack {

namespace {

// maxIdBytes bounds pack ids, module ids and a module's base. A category passes through isId as
// well, but moduleOf has already held it to 32 bytes.
constexpr std::size_t maxIdBytes = 96;
constexpr std::size_t maxVersionBytes = 32;
constexpr std::size_t maxPlatformSuffix = 32;
constexpr std::size_t maxNativeLibraries = 16;
constexpr std::size_t maxTags = 16;
constexpr std::size_t maxTagBytes = 32;
constexpr std::int64_t maxModuleVersion = 1000000;

// Compares plain ASCII ranges, so a capital, a space or a byte of a multi-byte character is
// refused whatever the locale.
bool isIdCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

/// Pack ids, module ids and categories: dotted lower-case words.
bool isId(std::string_view text) noexcept {
    // Emptiness is tested first because front() and back() on the next line are undefined for an
    // empty view.
    if (text.empty() || text.size() > maxIdBytes) return false;
    // With no dot at either end and no two in a row, each word between dots holds at least one
    // character: "a.b" passes, while ".a", "a." and "a..b" do not.
    if (text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) return false;
    return std::all_of(text.begin(), text.end(), isIdCharacter);
}

/// One to three groups of digits separated by single dots.
bool isVersion(std::string_view text) noexcept {
    if (text.empty() || text.size() > maxVersionBytes) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c) || c == '.'; })) return false;
    if (text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) return false;
    return std::count(text.begin(), text.end(), '.') <= 2;
}

/// "macos", "windows" or "linux", optionally followed by "-" and a processor name.
bool isPlatform(std::string_view text) noexcept {
    std::size_t const dash = text.find('-');
    // Without a dash, find returns npos and substr(0, npos) is the whole text, so a bare "linux"
    // is compared as it is.
    std::string_view const family = text.substr(0, dash);
    if (family != "macos" && family != "windows" && family != "linux") return false;
    if (dash == std::string_view::npos) return true;
    // The split is at the first dash: "linux-x86_64" gives "linux" and "x86_64". A second dash
    // would stay in the processor name, where the character test refuses it, and "macos-" fails
    // for its empty processor.
    std::string_view const processor = text.substr(dash + 1);
    if (processor.empty() || processor.size() > maxPlatformSuffix) return false;
    return std::all_of(processor.begin(), processor.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_'; });
}

/// A path that names a file of this pack: safe, and not a path into another pack.
bool isInsidePath(std::string_view text) noexcept {
    return isSafeAssetPath(text) && text.front() != '@';
}

bool holdsInsidePath(json const& value) noexcept {
    // The type test has to come first: get_ref throws on a value that is not a string, and a throw
    // out of this noexcept function would end the program.
    return value.is_string() && isInsidePath(value.get_ref<std::string const&>());
}

/// Members are kept in byte order of their keys, so the first unknown one is reported.
bool onlyKeys(json const& object, std::initializer_list<std::string_view> allowed, std::string& message) {
    for (auto const& [key, value] : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
        message = "has an unknown key " + quotedName(key);
        return false;
    }
    return true;
}

/// One text member. An optional member that is absent leaves `out` as it is.
bool text(json const& object, std::string_view key, std::size_t maxBytes, bool required, std::string& out,
          std::string& message) {
    json const* const member = jsonRead::find(object, key);
    if (member == nullptr) {
        if (required) message = "needs " + quotedName(key);
        return !required;
    }
    if (!member->is_string()) {
        message = quotedName(key) + " must be text";
        return false;
    }
    std::string const& value = member->get_ref<std::string const&>();
    if (value.size() > maxBytes) {
        message = quotedName(key) + " is longer than " + std::to_string(maxBytes) + " characters";
        return false;
    }
    // Empty text is refused only for a required member. An optional one may be written as "" and
    // then replaces whatever `out` held.
    if (value.empty() && required) {
        message = quotedName(key) + " is empty";
        return false;
    }
    out = value;
    return true;
}

/// A JSON number as the 32-bit float a setting keeps; magnitudes past the float range
/// become the largest float, so a hostile file cannot make the conversion undefined.
float toFloat(json const& number) noexcept {
    // Going through double keeps the range test in a type that can hold the value: 1e39 is a valid
    // double above the largest float, about 3.4e38, and so comes back as that largest float.
    double const value = number.get<double>();
    constexpr double largest = std::numeric_limits<float>::max();
    if (value > largest) return std::numeric_limits<float>::max();
    if (value < -largest) return std::numeric_limits<float>::lowest();
    return static_cast<float>(value);
}

/// A parameter given as a number, or as {"value": number} with an optional boolean
/// "fixed" and nothing else.
std::optional<ParamSetting> settingOf(std::string const& id, json const& value) {
    // A bare number is short for the object form without "fixed", so 0.5 and {"value": 0.5} give
    // the same setting.
    if (value.is_number()) return ParamSetting{id, toFloat(value), false};
    if (!value.is_object() || value.size() > 2) return std::nullopt;
    json const* const number = jsonRead::find(value, "value");
    json const* const fixed = jsonRead::find(value, "fixed");
    if (number == nullptr || !number->is_number()) return std::nullopt;
    // With at most two members, one of them "value", the other is either "fixed" or a stranger.
    // {"value": 1, "max": 2} has two members and no "fixed", so it is refused here without a list
    // of allowed keys.
    if (value.size() == 2 && fixed == nullptr) return std::nullopt;
    // A "fixed" of null or 1 is refused rather than read as false or true.
    if (fixed != nullptr && !fixed->is_boolean()) return std::nullopt;
    return ParamSetting{id, toFloat(*number), fixed != nullptr && fixed->get<bool>()};
}

bool readFormat(json const& document, std::string& message) {
    json const* const format = jsonRead::find(document, "format");
    // A document without 'format' is accepted just like one that says 1.
    if (format == nullptr) return true;
    // The parser stores a non-negative whole number as unsigned and a negative one as signed.
    // Testing the unsigned kind first reads values above the signed 64-bit range without turning
    // them negative. A -3 fails in the second branch, and so does 1.0, which is a floating-point
    // value.
    bool const positive = format->is_number_unsigned()
                              ? format->get<std::uint64_t>() >= 1
                              : format->is_number_integer() && format->get<std::int64_t>() >= 1;
    if (!positive) {
        message = "has a 'format' that is not a positive whole number";
        return false;
    }
    // The value is known to be at least 1 by now, so the unsigned read cannot wrap.
    std::uint64_t const number = format->get<std::uint64_t>();
    if (number >= 2) {
        message = "is in format " + std::to_string(number) + ", from a newer version of the app";
        return false;
    }
    return true;
}

bool readNative(json const& document, Info& info, std::string& message) {
    json const* const native = jsonRead::find(document, "native");
    if (native == nullptr) return true;
    // An empty object is refused too, so a 'native' member that is accepted names at least one
    // library.
    if (!native->is_object() || native->empty() || native->size() > maxNativeLibraries) {
        message = "has a 'native' that is not an object of platforms and library paths";
        return false;
    }
    // A failure part way leaves the earlier entries in `info`, but infoOf then discards the whole
    // Info.
    for (auto const& [platform, path] : native->items()) {
        if (!isPlatform(platform)) {
            message = "names a native library for " + quotedName(platform) +
                      ", which is not a platform like macos-arm64, windows-x86_64 or linux-x86_64";
            return false;
        }
        if (!holdsInsidePath(path)) {
            message =
                "names a native library for " + quotedName(platform) + " that is not a path inside the pack";
            return false;
        }
        info.native.emplace(platform, path.get<std::string>());
    }
    return true;
}

std::optional<Info> infoOf(json const& document, std::string& message) {
    if (!onlyKeys(document, {"format", "id", "name", "version", "author", "license", "description", "native"},
                  message))
        return std::nullopt;
    if (!readFormat(document, message)) return std::nullopt;
    Info info;
    // The || chain stops at the first failure, so `message` describes the first bad member in this
    // order. Presence and length are settled here; the form of the id and the version is checked
    // below.
    if (!text(document, "id", maxIdBytes, true, info.id, message) ||
        !text(document, "name", 80, true, info.name, message) ||
        !text(document, "version", maxVersionBytes, true, info.version, message) ||
        !text(document, "author", 120, true, info.author, message) ||
        !text(document, "license", 120, true, info.license, message) ||
        !text(document, "description", 2000, false, info.description, message))
        return std::nullopt;
    if (!isId(info.id)) {
        message = "has an 'id' that is not lowercase words separated by dots";
        return std::nullopt;
    }
    // The second test includes the dot, so "core" and "core.clock" are refused while "corelib"
    // remains free for packs.
    if (info.id == "core" || info.id.starts_with("core.")) {
        message = "has an 'id' starting with 'core', which belongs to the built-in modules";
        return std::nullopt;
    }
    if (!isVersion(info.version)) {
        message = "has a 'version' that is not numbers separated by dots, like 1.2.0";
        return std::nullopt;
    }
    if (!readNative(document, info, message)) return std::nullopt;
    return info;
}

bool readTags(json const& document, ModuleSpec& spec, std::string& message) {
    json const* const tags = jsonRead::find(document, "tags");
    if (tags == nullptr) return true;
    if (!tags->is_array() || tags->size() > maxTags) {
        message = "has 'tags' that are not a list of up to " + std::to_string(maxTags) + " words";
        return false;
    }
    for (json const& tag : *tags) {
        // The operands run left to right, so get_ref is reached only for a string. Order and
        // repeats are kept as written: ["a", "a"] gives two tags.
        if (!tag.is_string() || tag.get_ref<std::string const&>().empty() ||
            tag.get_ref<std::string const&>().size() > maxTagBytes) {
            message = "has a tag that is not a word of up to " + std::to_string(maxTagBytes) + " characters";
            return false;
        }
        spec.tags.push_back(tag.get<std::string>());
    }
    return true;
}

bool readAssets(json const& document, ModuleSpec& spec, std::string& message) {
    json const* const assets = jsonRead::find(document, "assets");
    if (assets == nullptr) return true;
    if (!assets->is_object()) {
        message = "has 'assets' that are not an object of slot ids and paths";
        return false;
    }
    for (auto const& [slot, path] : assets->items()) {
        // The slot id is taken as it stands. The path is checked for its form here, and readPack
        // later looks whether the file is there.
        if (!holdsInsidePath(path)) {
            message = "names a file for slot " + quotedName(slot) + " that is not a path inside the pack";
            return false;
        }
        spec.assets.emplace(slot, path.get<std::string>());
    }
    return true;
}

bool readParams(json const& document, ModuleSpec& spec, std::string& message) {
    json const* const params = jsonRead::find(document, "params");
    if (params == nullptr) return true;
    if (!params->is_object()) {
        message = "has 'params' that are not an object of parameter ids and values";
        return false;
    }
    for (auto const& [id, value] : params->items()) {
        std::optional<ParamSetting> setting = settingOf(id, value);
        // One bad value refuses the whole module rather than dropping just that setting.
        if (!setting) {
            message = "sets parameter " + quotedName(id) +
                      " to something other than a number or {\"value\", \"fixed\"}";
            return false;
        }
        spec.params.push_back(std::move(*setting));
    }
    return true;
}

std::optional<ModuleSpec> moduleOf(json const& document, std::string_view packId, std::string& message) {
    if (!onlyKeys(
            document,
            {"id", "version", "name", "base", "category", "description", "tags", "assets", "params", "face"},
            message))
        return std::nullopt;
    ModuleSpec spec;
    if (!text(document, "id", maxIdBytes, true, spec.id, message) ||
        !text(document, "name", 80, true, spec.name, message) ||
        !text(document, "base", maxIdBytes, true, spec.base, message) ||
        !text(document, "category", 32, false, spec.category, message) ||
        !text(document, "description", 2000, false, spec.description, message) ||
        !text(document, "face", 256, false, spec.face, message))
        return std::nullopt;
    std::string_view const id = spec.id;
    // The size test keeps id[packId.size()] in range, and the dot at that place stops a pack from
    // claiming ids that merely begin with the same letters. For the pack "acme.one", 8 bytes long,
    // "acme.one.clock" has its dot at index 8 and passes; "acme.onetwo" has a 't' there and fails,
    // as does "acme.one" itself.
    if (!isId(id) || id.size() <= packId.size() || !id.starts_with(packId) || id[packId.size()] != '.') {
        message = "has an 'id' that is not lowercase words separated by dots starting with the pack's id (";
        message.append(packId).append(".\u2026)");
        return std::nullopt;
    }
    // A category is optional, so an empty one skips isId, which would refuse it.
    if (!spec.category.empty() && !isId(spec.category)) {
        message = "has a 'category' that is not a lowercase word";
        return std::nullopt;
    }
    if (json const* const version = jsonRead::find(document, "version")) {
        // The upper bound of 1000000 makes the value fit the 32-bit read below. Without a
        // 'version' member the default of ModuleSpec stays.
        if (!jsonRead::isWholeIn(*version, 1, maxModuleVersion)) {
            message = "has a 'version' that is not a whole number from 1";
            return std::nullopt;
        }
        spec.version = version->get<std::uint32_t>();
    }
    if (!readTags(document, spec, message) || !readAssets(document, spec, message) ||
        !readParams(document, spec, message))
        return std::nullopt;
    // "base" is a reserved word here, not a path, and missingFile makes the same exception. Other
    // values have to pass as a path and end in lower-case ".json", so "dial.JSON" is refused,
    // although a module file may be named that way.
    if (!spec.face.empty() && spec.face != "base" &&
        !(isInsidePath(spec.face) && spec.face.ends_with(".json"))) {
        message = "has a 'face' that is not \"base\" or a .json file inside the pack";
        return std::nullopt;
    }
    return spec;
}

}  // namespace

std::optional<Info> readInfo(json const& document, std::string& error) {
    // items() also walks an array, with its indexes as keys, so anything but an object is stopped
    // before the readers see it.
    if (!document.is_object()) {
        error = "pack.json must hold an object";
        return std::nullopt;
    }
    std::string message;
    std::optional<Info> info = infoOf(document, message);
    // `error` gets the file name in front and is written only on failure, so a caller can show it
    // unchanged.
    if (!info) error = "pack.json " + message;
    return info;
}

// Unlike readInfo, this leaves the file name out of `message`, because it is not told which file
// the document came from; readPack adds it.
std::optional<ModuleSpec> readModule(json const& document, std::string_view packId, std::string& message) {
    if (!document.is_object()) {
        message = "must hold an object";
        return std::nullopt;
    }
    return moduleOf(document, packId, message);
}

// Builds the text only. Finding out whether a pack holds native code, and acting on it, is left to
// the caller.
std::string nativeWarning(std::string_view packId) {
    std::string warning = "the pack " + quotedName(packId);
    warning.append(
        " holds native code, which runs with everything this app may do on this computer: it was not "
        "installed. Install it only if you trust who made it");
    return warning;
}

}  // namespace kv::pack
