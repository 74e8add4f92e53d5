// Rig bundles on the engine: which asset files go into a bundle made of the session,
// and a received bundle installed, saved and loaded.

#include <algorithm>
#include <map>
#include <system_error>

#include "kv/assets/AssetImport.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/base/ReadFile.h"
#include "kv/bundle/Install.h"
#include "kv/bundle/Read.h"
#include "kv/bundle/Write.h"
#include "kv/engine/Engine.h"
#include "kv/preset/Migrations.h"

namespace kv {

namespace {

using AssetKindsByPath = std::map<std::string, std::string, std::less<>>;

/// The files a node's asset slots name (non-empty texts only; a slot's default is not
/// the rig's choice), each with the kind its slot takes it as.
void gatherNode(Engine const& engine, json const& node, AssetKindsByPath& found) {
    // Input that lacks the expected shape adds nothing and raises no error, so a half-filled node
    // can't stop an export.
    if (!node.is_object()) return;
    auto const module = node.find("module");
    auto const assets = node.find("assets");
    if (module == node.end() || !module->is_string() || assets == node.end() || !assets->is_object()) return;
    // The slot list comes from the registered module, not from the JSON: a module the registry
    // doesn't know has no slots to read, so its assets are neither packed nor reported as left
    // out.
    ModuleFactory const* factory = engine.modules().find(module->get_ref<std::string const&>());
    if (factory == nullptr) return;
    for (AssetSlot const& slot : factory->info.slots) {
        auto const value = assets->find(std::string(slot.id));
        if (value == assets->end() || !value->is_string() || value->get_ref<std::string const&>().empty())
            continue;
        std::string const& path = value->get_ref<std::string const&>();
        // Two slots may name the same file. The first one met decides its kind, and the file goes
        // into the bundle once.
        if (!found.contains(path)) found.emplace(path, engine.assetKindFor(slot, path));
    }
}

// Takes a rig as found in a preset; one without a "nodes" array names no files.
void gatherRig(Engine const& engine, json const& rig, AssetKindsByPath& found) {
    if (!rig.is_object()) return;
    auto const nodes = rig.find("nodes");
    if (nodes == rig.end() || !nodes->is_array()) return;
    for (json const& node : *nodes) gatherNode(engine, node, found);
}

/// Whether `file` lies inside `root`, judged by whole path components, so that
/// "content-old" beside "content" is not inside it.
bool liesInside(std::filesystem::path const& file, std::filesystem::path root) {
    // Without this check an empty root would run the loop below zero times and count every file as
    // inside it.
    if (root.empty()) return false;
    if (!root.has_filename()) root = root.parent_path();  // "content/" has an empty last component
    // Only the file is normalised here. The root is compared as given, so the caller must pass it
    // normalised already. The comparison is on the text of the paths and resolves no links.
    std::filesystem::path const normal = file.lexically_normal();
    auto fileStep = normal.begin();
    for (std::filesystem::path const& part : root) {
        if (fileStep == normal.end() || *fileStep != part) return false;
        ++fileStep;
    }
    return true;
}

}  // namespace

// Builds the preset, collects the asset paths it names, and sorts each into one of three outcomes:
// packed (listed in assets), left out with a reason (listed in left), or skipped in silence as
// factory content. Files left out don't fail the export; the error is set only when writing the
// bundle fails.
Engine::ExportedBundle Engine::exportBundle(preset::Kind kind, preset::Meta const& meta,
                                            std::uint64_t track) const {
    json const preset = makePreset(kind, meta, track);
    AssetKindsByPath wanted;
    // A session holds a rig per track and may hold an instrument on a track's input; the other
    // kinds carry a single rig at the top of the preset.
    if (kind == preset::Kind::session) {
        json const& tracks = jsonRead::array(jsonRead::object(preset, "session"), "tracks");
        for (json const& entry : tracks) {
            if (!entry.is_object()) continue;
            gatherRig(*this, jsonRead::object(entry, "rig"), wanted);
            // An instrument has the same "module" and "assets" members as a rig node, so
            // gatherNode reads it unchanged.
            json const& input = jsonRead::object(entry, "input");
            if (auto const instrument = input.find("instrument"); instrument != input.end())
                gatherNode(*this, *instrument, wanted);
        }
    } else {
        gatherRig(*this, jsonRead::object(preset, "rig"), wanted);
    }

    AssetLocations const folders = assetManager.locations();
    // liesInside relies on this normalised form. An empty factory folder stays empty, and then no
    // file counts as factory content.
    std::filesystem::path const factoryRoot = folders.factoryFolder.lexically_normal();
    ExportedBundle made;
    std::vector<bundle::File> files;
    auto const leave = [&made](std::string const& path, std::string why) {
        made.left.push_back({{"path", path}, {"why", std::move(why)}});
    };
    for (auto const& [path, assetKind] : wanted) {
        std::optional<std::filesystem::path> file;
        // The candidates are tried in order and the first regular file wins. The error code
        // overload keeps a path that can't be examined from throwing; it counts as not found
        // there.
        for (std::filesystem::path const& candidate : folders.candidates(path)) {
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error)) {
                file = candidate;
                break;
            }
        }
        if (!file) {
            leave(path, "it was not found");
            continue;
        }
        if (liesInside(*file, factoryRoot)) continue;  // every machine has the factory content
        if (!bundle::canHold(assetKind)) {
            leave(path, "a bundle can't hold this kind of file");
            continue;
        }
        std::error_code error;
        std::uintmax_t const size = std::filesystem::file_size(*file, error);
        // The limit is tested against each file alone, not against their sum. The test comes
        // before the read, so an oversized file is never loaded into memory.
        if (error || size > bundle::maxBytes) {
            leave(path, "it is too large for a bundle");
            continue;
        }
        // The reader refuses an empty file and one whose name the import would refuse:
        // such a bundle could be made but never opened.
        if (size == 0) {
            leave(path, "it is empty");
            continue;
        }
        if (std::string problem = importProblem(assetKind, bundle::fileNameOf(path)); !problem.empty()) {
            leave(path, std::move(problem));
            continue;
        }
        std::optional<std::vector<std::byte>> bytes = kv::readFileBytes(*file, size);
        if (!bytes) {
            leave(path, "it could not be read");
            continue;
        }
        // The file is stored under the path the rig names, not the place it was found, so the
        // preset inside the bundle still refers to it by the same text.
        files.push_back({path, assetKind, std::move(*bytes), {}});
        made.assets.push_back(path);
    }
    bundle::Written written = bundle::write(preset, files);
    if (!written.error.empty())
        made.error = std::move(written.error);
    else
        made.bytes = std::move(written.bytes);
    return made;
}

// Runs in a fixed order: open the bundle, check the library, the preset and the track, then
// install the files, save the preset and load it. The checks that write nothing come first, so a
// bundle they refuse installs nothing.
Engine::ImportedBundle Engine::importBundle(std::span<std::byte const> bytes, std::uint64_t track) {
    auto const refused = [](std::string text) {
        ImportedBundle failed;
        failed.error = std::move(text);
        return failed;
    };
    bundle::Opened const opened = bundle::read(bytes);
    if (!opened.error.empty()) return refused(opened.error);
    AssetLocations const locations = assetManager.locations();
    if (locations.userLibrary.empty()) return refused("there is no user library to install the bundle in");
    // This reading serves as a check and supplies the kind and the name; what gets saved and
    // loaded below is the preset that install returns.
    preset::ReadResult const read = preset::read(opened.preset, registry, preset::builtInMigrations());
    if (!read) return refused("the bundle's preset can't be opened: " + read.error);
    // Only a rig needs an existing track to land on, so other kinds skip the check. With two
    // tracks, track 1 passes and track 2 is refused.
    if (read.read->kind == preset::Kind::rig) {
        json const& root = document.root();
        if (!root.is_object() || !root.contains("tracks") || track >= jsonRead::array(root, "tracks").size())
            return refused("there is no track " + std::to_string(track));
    }
    // From here on installed.preset replaces opened.preset, and both the save and the load must
    // use it so that they agree on the asset paths.
    bundle::Installed installed = bundle::install(opened, locations.userLibrary);
    if (!installed.error.empty()) return refused(std::move(installed.error));
    preset::SaveResult saved = presetLibrary.save(locations, installed.preset, "Imported", {});
    if (!saved.error.empty()) return refused(std::move(saved.error));
    ImportedBundle imported;
    // The load is given the path of the saved copy, so the save has to come first. If the load
    // fails, the notes gathered so far are dropped with the unfinished result.
    if (std::optional<Error> failed = loadPreset(installed.preset, track, &imported.notes, saved.path))
        return refused(std::move(failed->message));
    imported.path = std::move(saved.path);
    imported.name = read.read->meta.name;
    imported.assets = std::move(installed.paths);
    return imported;
}

}  // namespace kv
