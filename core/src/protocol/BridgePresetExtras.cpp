/*
 * Answers the requests that carry presets in and out as files, and those that manage the library
 * of module presets. presetExtraRequest chooses by name, handling the short requests itself and
 * passing the longer ones to a method of their own. Both exports build their contents in memory,
 * write them through writeExport when saving is asked for, and return the same bytes as base64, so
 * a client has them with or without a saved file. Requests are checked before the engine or a
 * library is asked to change anything.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Arguments.h"
#include "kv/base/Base64.h"
#include "kv/base/JsonRead.h"
#include "kv/bundle/BundleFile.h"
#include "kv/modulepreset/Library.h"
#include "kv/modulepreset/ModulePreset.h"
#include "kv/preset/LibraryFiles.h"
#include "kv/preset/Preset.h"
#include "kv/protocol/BridgeEndpoint.h"

namespace kv {

using protocol::answer;
using protocol::failure;
using protocol::notesReply;
using protocol::detail::hasMember;
using protocol::detail::textOf;
using protocol::detail::trackComplaint;
using protocol::detail::trackOf;

namespace {

// This and bytesView only borrow: the bytes behind a view must outlive it.
std::string_view textView(std::span<std::byte const> bytes) {
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

std::span<std::byte const> bytesView(std::string_view text) {
    return std::as_bytes(std::span<char const>(text.data(), text.size()));
}

/// Takes the name for this process alone: creating it exclusively fails for anything
/// that lies there already, a dangling link included, so no existing file is replaced.
enum class Claim { taken, busy, failed };

Claim claimName(std::filesystem::path const& file) {
    // O_CREAT with O_EXCL makes the test and the creation one step, so two processes trying the
    // same name cannot both get it.
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Only a name already in use is worth another number. Any other error, such as a missing
    // folder or a lack of permission, ends the search in writeExport.
    if (fd < 0) return errno == EEXIST ? Claim::busy : Claim::failed;
    ::close(fd);
    return Claim::taken;
}

/// The reply of both exports: the file's name, its bytes in base64, its size and where
/// it was saved.
json exportReply(std::string name, std::string_view bytes, std::string file) {
    json value = json::object();
    value["name"] = std::move(name);
    value["data"] = encodeBase64(bytesView(bytes));
    // This counts the raw bytes, not the base64 text, which has 4 characters for every 3 bytes.
    value["size"] = static_cast<std::uint64_t>(bytes.size());
    // The path is empty when nothing was saved.
    value["file"] = std::move(file);
    return value;
}

bool wantsSaving(json const& params) {
    if (!params.is_object()) return false;
    auto const save = params.find("save");
    // Only the JSON true asks for a file: 1 or "true" leaves the export unsaved.
    return save != params.end() && save->is_boolean() && save->get<bool>();
}

preset::Meta metaOf(json const& params) {
    json const* meta = jsonRead::find(params, "meta");
    // A request without 'meta' is read as if it had sent an empty object, so metaFromJson alone
    // decides what absent fields become.
    return preset::metaFromJson(meta != nullptr ? *meta : json::object());
}

}  // namespace

// Writes the bytes under the first free name and returns its full path, or an empty string on
// failure. With the base "Lead" and the ending ".kvpreset" it tries "Lead.kvpreset", then "Lead
// (2).kvpreset", and so on up to "Lead (99).kvpreset"; when all 99 are taken, nothing is written.
std::string BridgeEndpoint::writeExport(std::filesystem::path const& folder, std::string_view base,
                                        std::string_view ending, std::string_view bytes) {
    std::error_code error;
    // The error needs no test here: if the folder could not be made, claiming a name in it fails
    // and the method returns an empty string.
    std::filesystem::create_directories(folder, error);
    for (int number = 1; number <= 99; ++number) {
        std::string name(base);
        if (number > 1) name += " (" + std::to_string(number) + ")";
        name += ending;
        std::filesystem::path const candidate = folder / name;
        // This is only a first look, which counts a dangling link as present. Another process may
        // still create the name afterwards, so the exclusive claim below decides.
        if (std::filesystem::symlink_status(candidate, error).type() != std::filesystem::file_type::not_found)
            continue;
        Claim const claim = claimName(candidate);
        if (claim == Claim::busy) continue;
        if (claim == Claim::failed) return {};
        // The empty file just made is ours, so replacing it replaces nothing of anyone's.
        if (preset::writeAtomically(candidate, bytes)) return candidate.string();
        // Without this a failed write would leave the empty claimed file behind, and the next
        // export would have to skip its number.
        std::filesystem::remove(candidate, error);
        return {};
    }
    return {};
}

json BridgeEndpoint::presetExtraRequest(std::string_view name, json const& params) {
    std::string const quoted = "'" + std::string(name) + "'";
    AssetLocations const locations = engine.assets().locations();
    if (name == "preset.export") return exportPreset(quoted, params);
    if (name == "bundle.export") return exportBundle(params);
    if (name == "bundle.import") return importBundle(quoted, params);
    if (name == "modulePreset.list") return listModulePresets(params);
    if (name == "modulePreset.save") return saveModulePreset(quoted, params);

    if (name == "modulePreset.open") {
        std::optional<std::string> const path = textOf(params, "path");
        std::optional<std::string> const node = textOf(params, "node");
        if (!path || !node) return failure(quoted + " needs a 'path' and a 'node'");
        std::optional<std::uint64_t> const track = trackOf(params);
        if (!track) return failure(std::string(trackComplaint));
        // The engine may have remarks even when the preset opens; they go into the reply. On an
        // error only the error's message is returned.
        std::vector<std::string> notes;
        if (std::optional<Error> error = engine.openModulePreset(*path, *track, *node, &notes))
            return failure(error->message);
        return notesReply(notes);
    }
    if (name == "modulePreset.remove") {
        std::optional<std::string> const path = textOf(params, "path");
        if (!path) return failure(quoted + " needs a 'path'");
        // The optional holds an error text, so a value means failure and an empty one success.
        if (std::optional<std::string> error = engine.modulePresets().remove(locations, *path))
            return failure(std::move(*error));
        return answer(json::object());
    }
    if (name == "modulePreset.move") {
        std::optional<std::string> const path = textOf(params, "path");
        if (!path) return failure(quoted + " needs a 'path'");
        std::optional<std::string> newName = textOf(params, "name");
        std::optional<std::string> folder = textOf(params, "folder");
        // One of the two is enough: the other is passed on as an empty optional, so a request may
        // rename, change the folder, or do both.
        if (!newName && !folder) return failure(quoted + " needs a new 'name' or 'folder'");
        modulepreset::Library::Saved const moved =
            engine.modulePresets().move(locations, *path, std::move(newName), std::move(folder));
        if (!moved.error.empty()) return failure(moved.error);
        return answer(json::object({{"path", moved.path}}));
    }

    // "preset.preload", the table's only other name.
    auto const paths = params.is_object() ? params.find("paths") : params.end();
    if (!params.is_object() || paths == params.end() || !paths->is_array())
        return failure(quoted + " needs a list of 'paths'");
    std::vector<std::string> texts;
    for (json const& path : *paths) {
        if (!path.is_string()) return failure("each path is a string");
        texts.push_back(path.get<std::string>());
    }
    // The count is checked after every element has been read, so a list with a wrong element is
    // refused for that first. Nothing is preloaded unless the whole list passes.
    if (texts.size() > 4) return failure("at most 4 presets are preloaded at once");
    engine.preloadPresets(texts);
    return answer(json::object());
}

json BridgeEndpoint::listModulePresets(json const& params) {
    // A "refresh" of another type throws here and is reported as the engine's failure.
    if (hasMember(params, "refresh") && params.at("refresh").get<bool>())
        engine.modulePresets().refresh(engine.assets().locations());
    json list = json::array();
    for (modulepreset::Entry const& entry : engine.modulePresets().entries())
        list.push_back(modulepreset::toJson(entry));
    return answer(json::object({{"presets", std::move(list)}}));
}

json BridgeEndpoint::saveModulePreset(std::string const& quoted, json const& params) {
    std::string const needs = quoted + " needs a 'node' and a 'name', or a 'file'";
    if (!params.is_object()) return failure(needs);
    // An absent 'replace' becomes the empty string, the same value the file branch below passes to
    // get a new file.
    std::string const replace = textOf(params, "replace").value_or(std::string());
    // The request has two forms: 'file' holds the preset's JSON itself, while 'node' and 'name'
    // capture one from a track. When both are sent, 'file' wins and the capture members are not
    // looked at.
    if (hasMember(params, "file")) {
        modulepreset::ReadResult read = modulepreset::read(params.at("file"));
        if (!read) return failure("not a module preset: " + read.error);
        // A preset brought in as a file is always a new file: "replace" is for captures.
        modulepreset::Library::Saved const saved =
            engine.modulePresets().save(engine.assets().locations(), *read.preset, {});
        if (!saved.error.empty()) return failure(saved.error);
        return answer(json::object({{"path", saved.path}}));
    }
    std::optional<std::string> const node = textOf(params, "node");
    std::optional<std::string> const name = textOf(params, "name");
    if (!node || !name) return failure(needs);
    std::optional<std::uint64_t> const track = trackOf(params);
    if (!track) return failure(std::string(trackComplaint));
    std::string const description = textOf(params, "description").value_or(std::string());
    modulepreset::Library::Saved const saved =
        engine.saveModulePreset(*track, *node, *name, description, replace);
    if (!saved.error.empty()) return failure(saved.error);
    return answer(json::object({{"path", saved.path}}));
}

// Each kind fills the base name, the ending and the contents; saving and replying are then the
// same for all. A module preset comes from a stored file or a fresh capture, a rig or a session
// from madePreset.
json BridgeEndpoint::exportPreset(std::string const& quoted, json const& params) {
    std::optional<std::string> const kind = textOf(params, "kind");
    if (!kind) return failure(quoted + " needs a 'kind'");
    // With the other kinds refused here, the else branch further down can only meet a rig or a
    // session.
    if (*kind != "rig" && *kind != "session" && *kind != "module")
        return failure("a file to export is a 'rig', a 'session' or a 'module'");

    std::string base;
    std::string ending;
    std::string contents;
    if (*kind == "module") {
        std::optional<modulepreset::ModulePreset> exported;
        // A 'path' takes precedence: 'node' and 'name' are read only without one.
        if (std::optional<std::string> const path = textOf(params, "path")) {
            // The stored file is parsed and written out anew below, not copied byte for byte, so a
            // file that does not read as a module preset cannot be exported.
            modulepreset::ReadResult read = modulepreset::readFile(engine.assets().locations(), *path);
            if (!read) return failure(std::move(read.error));
            exported = std::move(read.preset);
        } else {
            std::optional<std::string> const node = textOf(params, "node");
            std::optional<std::string> const name = textOf(params, "name");
            if (!node || !name)
                return failure("a module preset to export needs a 'path', or a 'node' and a 'name'");
            std::optional<std::uint64_t> const track = trackOf(params);
            if (!track) return failure(std::string(trackComplaint));
            std::string error;
            std::optional<modulepreset::ModulePreset> captured =
                engine.captureModulePreset(*track, *node, *name, {}, error);
            if (!captured) return failure(std::move(error));
            // The capture goes through the file reader, so what is exported reads back.
            modulepreset::ReadResult read = modulepreset::read(modulepreset::toJson(*captured));
            if (!read) return failure(std::move(read.error));
            exported = std::move(read.preset);
        }
        base = preset::fileNameFor(exported->name);
        ending = modulepreset::fileEnding;
        contents = modulepreset::toJson(*exported).dump(2);
    } else {
        std::string error;
        std::optional<json> const made = madePreset(params, error);
        if (!made) return failure(std::move(error));
        // The file is named after the request's 'meta', not after anything read back from the
        // finished document.
        base = preset::fileNameFor(metaOf(params).name);
        ending = ".kvpreset";
        contents = made->dump(2);
    }

    std::string file;
    std::filesystem::path const library = engine.assets().locations().userLibrary;
    // Without a user library there is no place to save, so the export goes on and its reply has an
    // empty 'file', even if saving was asked for.
    if (wantsSaving(params) && !library.empty()) {
        std::filesystem::path const folder = library / "Exports";
        file = writeExport(folder, base, ending, contents);
        // A failed write refuses the whole export, although the contents are ready: a client that
        // asked for a file never gets a success with an empty path for this reason.
        if (file.empty()) return failure("the file could not be written to " + folder.string());
    }
    // 'name' is the plain name even if the saved file got a number: when "Lead.kvpreset" was
    // taken, 'file' may end in "Lead (2).kvpreset" while 'name' stays "Lead.kvpreset".
    return answer(exportReply(base + ending, contents, std::move(file)));
}

json BridgeEndpoint::exportBundle(json const& params) {
    std::string error;
    // Only the outcome matters here: the preset made is dropped, and a request that madePreset
    // refuses is refused with the same text. The bundle's contents come from the engine's own call
    // below.
    if (!madePreset(params, error)) return failure(std::move(error));
    preset::Meta const meta = metaOf(params);
    // Comparing the optional with "rig" is also false when it is empty, so whatever is not "rig"
    // counts as a session.
    preset::Kind const kind = textOf(params, "kind") == "rig" ? preset::Kind::rig : preset::Kind::session;
    // Where trackOf gives nothing, 0 is passed on; importBundle refuses the request in that case.
    Engine::ExportedBundle made = engine.exportBundle(kind, meta, trackOf(params).value_or(0));
    if (!made.error.empty()) return failure(std::move(made.error));

    std::string const base = preset::fileNameFor(meta.name);
    // This is a view into made.bytes, so made has to live, with its bytes untouched, until
    // exportReply has encoded them. Moving made.left out afterwards does not disturb them.
    std::string_view const bytes = textView(made.bytes);
    std::string file;
    std::filesystem::path const library = engine.assets().locations().userLibrary;
    if (wantsSaving(params) && !library.empty()) {
        std::filesystem::path const folder = library / "Bundles";
        file = writeExport(folder, base, bundle::fileEnding, bytes);
        if (file.empty()) return failure("the bundle could not be written to " + folder.string());
    }
    json value = exportReply(base + std::string(bundle::fileEnding), bytes, std::move(file));
    value["assets"] = json(made.assets);
    value["left"] = std::move(made.left);
    return answer(std::move(value));
}

// The 'name' sent serves only the error text: the engine receives the bytes and the track, and the
// reply carries the name and path the engine returned.
json BridgeEndpoint::importBundle(std::string const& quoted, json const& params) {
    std::optional<std::string> const name = textOf(params, "name");
    std::optional<std::string> const data = textOf(params, "data");
    if (!name || !data) return failure(quoted + " needs 'name' and 'data'");
    std::optional<std::uint64_t> const track = trackOf(params);
    if (!track) return failure(std::string(trackComplaint));
    // The data is decoded only after the track has been read, so the engine is called with both or
    // not at all.
    std::optional<std::vector<std::byte>> const bytes = decodeBase64(*data);
    if (!bytes) return failure("'data' is not base64");
    Engine::ImportedBundle imported = engine.importBundle(*bytes, *track);
    if (!imported.error.empty()) return failure("'" + *name + "' was not opened: " + imported.error);
    json value = json::object();
    value["path"] = std::move(imported.path);
    value["name"] = std::move(imported.name);
    value["assets"] = json(imported.assets);
    // Notes accompany a success: the bundle was imported, and these texts are passed on as the
    // engine gave them.
    value["notes"] = json(imported.notes);
    return answer(std::move(value));
}

}  // namespace kv
