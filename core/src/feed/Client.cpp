/*
 * Keeps one chosen feed on disk and answers questions about it from there. In the folder,
 * settings.json holds the chosen address, index.json the last good feed as received, status.json
 * where and when that came from plus the last failure, and installed.json what was installed.
 * refresh() fills the index through the caller's transport; state(), item() and download() then
 * read it back through cachedIndex(). download() only hands over bytes that match the listing, and
 * the installed record changes when recordInstalled() is called. readJson(), writeJson() and
 * cachedIndex() take no lock, so their callers must hold the mutex.
 */
#include "kv/feed/Client.h"


#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/base/ReadFile.h"
#include "kv/feed/Address.h"
#include "kv/feed/Sha256.h"
#include "kv/preset/LibraryFiles.h"

namespace kv::feed {
namespace {

/// The largest index a feed may send, and so the largest kept index.json.
constexpr std::uint64_t largestIndex = 4194304;
constexpr char noTransport[] = "this build cannot fetch a feed";

// The view borrows the vector's memory, so the vector must outlive it and stay unchanged while it
// is in use.
std::string_view textOfBytes(std::vector<std::byte> const& bytes) noexcept {
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// One item as state() reports it: the listed fields, joined with the record installed.json keeps
// under the same id. "installed" stays null when there is no such record.
json itemState(Item const& item, json const& installed) {
    json entry = {{"id", item.id},
                  {"kind", item.kind},
                  {"name", item.name},
                  {"version", item.version},
                  {"author", item.author},
                  {"license", item.license},
                  {"description", item.description},
                  {"category", item.category},
                  {"genres", item.genres},
                  {"tags", item.tags},
                  {"modules", item.modules},
                  {"size", item.size},
                  {"sha256", item.sha256},
                  {"url", item.url},
                  {"installed", nullptr},
                  {"update", false}};
    json const* record = jsonRead::find(installed, item.id);
    if (record != nullptr && record->is_object()) {
        entry["installed"] = jsonRead::text(*record, "version");
        // Hashes decide, not versions: a file republished under the same version counts as an
        // update, and so does a feed that went back to an older file.
        entry["update"] = jsonRead::text(*record, "sha256") != item.sha256;
    }
    return entry;
}

}  // namespace

Client::Client(std::filesystem::path folder) : folder(std::move(folder)) {}

// A missing, unreadable or non-object file reads as an empty object, so callers can look up keys
// without checking first. An empty folder means there is no user library, and everything reads as
// empty.
json Client::readJson(std::string_view name) const {
    if (folder.empty()) return json::object();
    std::optional<json> value = kv::readJsonFile(folder / name, maxSettingsFileBytes);
    return value && value->is_object() ? std::move(*value) : json::object();
}

void Client::writeJson(std::string_view name, json const& value) const {
    if (folder.empty()) return;
    // Texts that are not UTF-8 (a caller's path) are replaced, so writing never throws.
    (void)preset::writeAtomically(folder / name, value.dump(2, ' ', false, json::error_handler_t::replace));
}

// The kept index, but only if it was fetched from this very address. After setUrl() picks another
// one, the old feed is still on disk and must not appear under the new address. The text is parsed
// again on each call, with the address as the base for the items' own addresses.
std::optional<Index> Client::cachedIndex(std::string_view address) const {
    if (address.empty()) return std::nullopt;
    if (jsonRead::text(readJson("status.json"), "fetchedFrom") != address) return std::nullopt;
    std::optional<std::vector<std::byte>> const bytes = kv::readFileBytes(folder / "index.json", largestIndex);
    if (!bytes) return std::nullopt;
    std::string ignored;
    return readIndex(textOfBytes(*bytes), address, ignored);
}

std::string Client::url() const {
    std::lock_guard lock(mutex);
    return jsonRead::text(readJson("settings.json"), "url");
}

std::string Client::setUrl(std::string_view address) {
    std::lock_guard lock(mutex);
    // An empty address skips the check and clears the choice. The index and status files are left
    // alone, so choosing the former address again brings its kept feed back without a fetch.
    if (!address.empty()) {
        std::string problem = urlProblem(address);
        if (!problem.empty()) return problem;
    }
    if (folder.empty()) return "there is no user library to keep the feed's address in";
    json settings = readJson("settings.json");
    settings["url"] = std::string(address);
    writeJson("settings.json", settings);
    return {};
}

json Client::state() const {
    std::lock_guard lock(mutex);
    std::string const address = jsonRead::text(readJson("settings.json"), "url");
    json const status = readJson("status.json");
    json const installed = readJson("installed.json");

    json state = {{"url", address}, {"fetchedAt", nullptr}, {"error", nullptr}, {"feed", nullptr}};
    // A failure is shown only for the address it happened with, so changing the address hides it.
    if (!address.empty() && jsonRead::text(status, "errorFor") == address)
        state["error"] = jsonRead::text(status, "error");
    if (std::optional<Index> const index = cachedIndex(address)) {
        if (json const* fetchedAt = jsonRead::find(status, "fetchedAt")) state["fetchedAt"] = *fetchedAt;
        json items = json::array();
        for (Item const& item : index->items) items.push_back(itemState(item, installed));
        state["feed"] = {{"name", index->name},
                         {"description", index->description},
                         {"updated", index->updated},
                         {"items", std::move(items)},
                         {"problems", index->problems}};
    }
    return state;
}

// `now` is stored as given and comes back from state() as "fetchedAt".
std::string Client::refresh(Transport const& transport, std::int64_t now) {
    std::string const address = url();
    if (address.empty()) return "no feed is chosen: set its address first";
    if (!transport) return noTransport;
    Response const response = transport(Request{address, largestIndex, false, {}});

    // Taken only after the transport has returned, so a slow fetch does not hold up the other
    // methods. The address may have changed meanwhile; the outcome is filed under the one fetched,
    // so cachedIndex() will not show it for another.
    std::lock_guard lock(mutex);
    json status = readJson("status.json");
    std::string failure;
    if (!response.error.empty()) {
        failure = "could not read the feed: " + response.error;
    } else if (response.body.size() > largestIndex) {
        // The limit was already passed to the transport, but it is checked again here because the
        // transport belongs to the caller. A larger file could be written but not read back, since
        // cachedIndex() reads with the same limit.
        failure = "could not read the feed: it is larger than " + std::to_string(largestIndex) + " bytes";
    } else if (!readIndex(textOfBytes(response.body), address, failure)) {
        // The reader's own text stands as the failure.
    } else if (!preset::writeAtomically(folder / "index.json", textOfBytes(response.body))) {
        failure = "the feed could not be kept in " + folder.string();
    } else {
        // Replaces the whole status, which also drops the error of an earlier refresh. It follows
        // the index, so a fetch is not recorded before its text is kept.
        writeJson("status.json", {{"fetchedFrom", address}, {"fetchedAt", now}});
        return {};
    }
    // The kept index and its fetch time stay, so the last good feed of this address
    // remains on show beside the error.
    status["error"] = failure;
    // Filed apart from "fetchedFrom": if A was read and B then fails, the status holds A as
    // "fetchedFrom" and B as "errorFor". B then shows the error and no feed, and going back to A
    // shows its feed without the error.
    status["errorFor"] = address;
    writeJson("status.json", status);
    return {};
}

std::optional<Item> Client::item(std::string_view id) const {
    std::lock_guard lock(mutex);
    std::optional<Index> index = cachedIndex(jsonRead::text(readJson("settings.json"), "url"));
    if (!index) return std::nullopt;
    // The index is a local copy, so the match can be moved out of it.
    for (Item& listed : index->items)
        if (listed.id == id) return std::move(listed);
    return std::nullopt;
}

// Bytes are set only when the size and then the hash match the listing; otherwise the error says
// why and the bytes are left unset. Nothing is written to disk here.
Download Client::download(std::string_view id, Transport const& transport) const {
    Download result;
    {
        std::lock_guard lock(mutex);
        if (!cachedIndex(jsonRead::text(readJson("settings.json"), "url"))) {
            result.error = "no feed has been read yet: refresh it first";
            return result;
        }
        std::optional<Item> listed = item(id);
        if (!listed) {
            result.error = "there is no '" + std::string(id) + "' in the feed";
            return result;
        }
        result.item = std::move(*listed);
    }
    if (!transport) {
        result.error = noTransport;
        return result;
    }
    Response response = transport(Request{result.item.url, result.item.size, true, {}});
    std::string const quotedName = "'" + result.item.name + "'";
    if (!response.error.empty()) {
        result.error = "could not download " + quotedName + ": " + response.error;
    } else if (response.body.size() != result.item.size) {
        // The size is compared before the hash, so a cut-off transfer gets the more telling
        // message and is not hashed.
        result.error = quotedName + " came to " + std::to_string(response.body.size()) + " bytes, not the " +
                       std::to_string(result.item.size) + " the feed lists: it was not installed";
    } else if (sha256Hex(response.body) != result.item.sha256) {
        result.error =
            quotedName +
            " does not match the hash the feed lists: it was not installed (the file was changed or "
            "damaged on the way)";
    } else {
        result.bytes = std::move(response.body);
    }
    return result;
}

void Client::recordInstalled(Item const& item, std::string_view path) {
    std::lock_guard lock(mutex);
    json installed = readJson("installed.json");
    // Replaces the whole record of an earlier install of the same id. The hash stored here is what
    // itemState() later compares with the feed.
    installed[item.id] = {
        {"kind", item.kind}, {"version", item.version}, {"sha256", item.sha256}, {"path", std::string(path)}};
    writeJson("installed.json", installed);
}

std::string Client::installedPath(std::string_view id) const {
    std::lock_guard lock(mutex);
    json const installed = readJson("installed.json");
    json const* record = jsonRead::find(installed, id);
    return record != nullptr && record->is_object() ? jsonRead::text(*record, "path") : std::string();
}

}  // namespace kv::feed
