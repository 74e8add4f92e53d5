/*
 * Turns a feed's JSON text into an Index, treating faults at two levels. A fault in the document
 * itself, such as bad JSON, an unknown format or no items list, refuses the whole feed through
 * `error`. A fault in one item only drops that item and adds a line to the index's problems, so
 * one bad entry does not hide the rest. readIndex() checks the document and then passes each
 * element to readItem(), which validates the fields, resolves the address against the base and
 * normalizes the hash.
 */
#include "kv/feed/Index.h"

#include <cstdint>
#include <set>

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/feed/Address.h"

namespace kv::feed {
namespace {

// Both limits are inclusive and apply to the size an item states: 1 MiB for a preset and 512 MiB
// for a pack.
constexpr std::int64_t largestPreset = 1048576;
constexpr std::int64_t largestPack = 536870912;

std::string stringField(json const& value, std::string_view key) {
    return jsonRead::text(value, key);
}

/// The texts of the key's array; other elements are skipped, and anything but an array
/// reads as an empty list.
std::vector<std::string> stringsField(json const& value, std::string_view key) {
    std::vector<std::string> texts;
    for (json const& element : jsonRead::array(value, key))
        if (element.is_string()) texts.push_back(element.get<std::string>());
    return texts;
}

// Changes ASCII letters only and does not depend on the locale.
std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool isIdByte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// 1 to 100 bytes that do not start with a dot or dash, so "." and ".." are refused while
// "my.pack-2" passes. Uppercase letters, slashes and spaces fail as well.
bool isUsableId(std::string_view id) noexcept {
    if (id.empty() || id.size() > 100 || id[0] == '.' || id[0] == '-') return false;
    for (char const c : id)
        if (!isIdByte(c)) return false;
    return true;
}

// Both letter cases pass; readItem() lowercases the text afterwards.
bool isSha256Text(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char const c : text) {
        bool const digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

/// A JSON integer read as a signed 64-bit number; none for anything else. Unsigned values
/// past the signed range wrap to negative numbers, which every caller refuses.
std::optional<std::int64_t> signedInteger(json const* value) noexcept {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) return static_cast<std::int64_t>(value->get<std::uint64_t>());
    return value->get<std::int64_t>();
}

/// Reads one element of "items": the item, or the problem that refuses it.
std::optional<Item> readItem(json const& element, std::size_t position, std::string_view base,
                             std::string& problem) {
    std::string const number = "item " + std::to_string(position);
    if (!element.is_object()) {
        problem = number + " is not an object";
        return std::nullopt;
    }
    // The id is checked first because the later messages name the item by it; until then only the
    // position can tell which element is meant.
    Item item;
    item.id = stringField(element, "id");
    if (!isUsableId(item.id)) {
        problem = number + " has no usable 'id' (lowercase letters, digits, dots and dashes)";
        return std::nullopt;
    }
    std::string const label = "'" + item.id + "'";
    json const* kind = jsonRead::find(element, "kind");
    if (kind == nullptr || !kind->is_string()) {
        problem = label + " needs a 'kind' (\"preset\" or \"pack\")";
        return std::nullopt;
    }
    item.kind = kind->get<std::string>();
    if (item.kind != "preset" && item.kind != "pack") {
        // A kind this code does not know costs only its own item, so a feed can list such items
        // and the others still load.
        problem = label + " is a '" + item.kind + "', which this version does not take";
        return std::nullopt;
    }
    item.name = stringField(element, "name");
    item.version = stringField(element, "version");
    item.license = stringField(element, "license");
    // Kept apart from item.url, which receives the resolved address at the end, not the text as
    // listed.
    std::string const url = stringField(element, "url");
    std::pair<char const*, std::string const*> const required[] = {
        {"name", &item.name}, {"version", &item.version}, {"license", &item.license}, {"url", &url}};
    // The first empty field in the order of the table is the one reported; a feed lacking both
    // version and license hears about the version first.
    for (auto const& [key, text] : required) {
        if (text->empty()) {
            problem = label + " needs a '" + key + "'";
            return std::nullopt;
        }
    }
    std::string const sha256 = stringField(element, "sha256");
    if (!isSha256Text(sha256)) {
        problem = label + " needs a 'sha256' of 64 hexadecimal digits";
        return std::nullopt;
    }
    std::optional<std::int64_t> const size = signedInteger(jsonRead::find(element, "size"));
    // Also catches values that wrapped: 18446744073709551615 arrives as -1. A fraction such as 2.5
    // is not an integer and gives no value at all.
    if (!size || *size < 1) {
        problem = label + " needs a 'size' in bytes";
        return std::nullopt;
    }
    std::int64_t const limit = item.kind == "preset" ? largestPreset : largestPack;
    if (*size > limit) {
        problem = label + " is " + std::to_string(*size) + " bytes, more than the " + std::to_string(limit) +
                  " a " + item.kind + " may be";
        return std::nullopt;
    }
    std::string resolveError;
    // The listed address may depend on the feed's own, which is why the base is passed down from
    // readIndex().
    std::optional<std::string> resolved = resolve(base, url, resolveError);
    if (!resolved) {
        problem = label + ": " + resolveError;
        return std::nullopt;
    }
    // These fields are optional: nothing about them can refuse the item.
    item.author = stringField(element, "author");
    item.description = stringField(element, "description");
    item.category = stringField(element, "category");
    item.genres = stringsField(element, "genres");
    item.tags = stringsField(element, "tags");
    item.modules = stringsField(element, "modules");
    item.size = static_cast<std::uint64_t>(*size);
    // sha256Hex() writes lowercase digits and the hashes are compared as plain text, so an
    // uppercase listing would never match without this.
    item.sha256 = lowercase(sha256);
    item.url = std::move(*resolved);
    return item;
}

}  // namespace

// `error` is written only when nothing is returned. An index whose items were all refused still
// counts as read, with the reasons in its problems.
std::optional<Index> readIndex(std::string_view text, std::string_view base, std::string& error) {
    json const document = parseJsonOrDiscarded(text);
    if (document.is_discarded()) {
        error = "the feed is not valid JSON";
        return std::nullopt;
    }
    if (!document.is_object()) {
        error = "the feed is not a feed: it should be a JSON object with 'format' and 'items'";
        return std::nullopt;
    }
    std::optional<std::int64_t> const format = signedInteger(jsonRead::find(document, "format"));
    if (!format) {
        error = "the feed has no 'format' number";
        return std::nullopt;
    }
    // Only format 1 gets through. Higher numbers get a message of their own because updating the
    // app can help there, while zero and negative ones fall to the next check.
    if (*format >= 2) {
        error = "the feed is format " + std::to_string(*format) +
                ", made for a newer Korvel: update the app to read it";
        return std::nullopt;
    }
    if (*format <= 0) {
        error = "the feed's format " + std::to_string(*format) + " is not one this version reads";
        return std::nullopt;
    }
    json const* items = jsonRead::find(document, "items");
    if (items == nullptr || !items->is_array()) {
        error = "the feed has no 'items' list";
        return std::nullopt;
    }
    // Counts the elements as listed, before any are refused, which also bounds the number of
    // problems.
    if (items->size() > mostFeedItems) {
        error = "the feed lists more than " + std::to_string(mostFeedItems) + " items";
        return std::nullopt;
    }

    Index index;
    index.name = stringField(document, "name");
    index.description = stringField(document, "description");
    index.updated = stringField(document, "updated");
    // Holds only the ids of items that passed readItem(). A refused element does not claim its id,
    // so a later valid one with the same id is still taken.
    std::set<std::string, std::less<>> accepted;
    std::size_t position = 0;
    for (json const& element : *items) {
        // Raised before use, so messages count from 1: the first element is "item 1".
        ++position;
        std::string problem;
        std::optional<Item> item = readItem(element, position, base, problem);
        if (!item) {
            index.problems.push_back(std::move(problem));
        } else if (!accepted.insert(item->id).second) {
            index.problems.push_back("'" + item->id + "' is listed twice; only the first is kept");
        } else {
            index.items.push_back(std::move(*item));
        }
    }
    return index;
}

}  // namespace kv::feed
