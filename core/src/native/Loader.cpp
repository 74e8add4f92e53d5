/*
 * Turns a native library into module factories, and adds a sentence to `problems` for whatever it
 * has to leave out. A pack's library goes from factories through loadChecked, which copies the
 * file and consults the gate, while load opens a path directly; both meet in loadOpened, which
 * calls the library's entry function. factoriesOf then describes and tries out each module in the
 * record. A refused library yields nothing, whereas a refused module is skipped and the others
 * stay.
 */
#include "kv/native/Loader.h"

#include "SealedCopy.h"
#include "kv/native/Definition.h"
#include "kv/native/Library.h"
#include "kv/native/NativeInstance.h"
#include "kv/native/Platform.h"
#include "kv/native/Text.h"
#include "kv/pack/HoldsFile.h"
#include "kv/pack/Pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv::native {

namespace {

constexpr char const* entryName = "kv_module_entry";

// Each instance is built from the one shared definition. The definition holds the library, so the
// code stays mapped while a factory or its lambda is alive.
ModuleFactory factoryOf(std::shared_ptr<Definition const> const& definition) {
    return ModuleFactory(
        definition->info, [definition] { return std::make_unique<NativeInstance>(definition); }, definition);
}

/// The factories of a library the caller opened; `label` names it in messages.
std::vector<ModuleFactory> loadOpened(std::shared_ptr<Library> library, std::string const& error,
                                      std::string const& label, std::string_view packId,
                                      std::vector<std::string>& problems) {
    // `error` has meaning only in this case, when opening gave no library.
    if (!library) {
        problems.push_back("the native library " + label + " could not be loaded: " + error);
        return {};
    }
    auto const entry = reinterpret_cast<kv_module_entry_fn>(library->symbol(entryName));
    if (entry == nullptr) {
        problems.push_back("the native library " + label + " is not a module library: it has no " + entryName);
        return {};
    }
    // A null record needs no test here, since factoriesOf refuses it with a message. The library
    // stays held during the entry call whichever argument is evaluated first, either by `library`
    // or by the parameter it moves into.
    return factoriesOf(entry(KV_MODULE_INTERFACE_VERSION), std::move(library), packId, problems);
}

/// Opens the file once, copies it into a sealed memory file, asks the gate about the copy
/// and loads that very copy: nothing done to the file after it was opened, in place or
/// by a rename, reaches what is checked or what runs.
std::vector<ModuleFactory> loadChecked(std::filesystem::path const& file, std::string_view listedPath,
                                       std::string const& label, std::string_view packId, LibraryGate const& gate,
                                       std::vector<std::string>& problems) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
    int const opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
        problems.push_back("the native library " + label + " could not be loaded: " + std::strerror(errno));
        return {};
    }
    int const descriptor = detail::sealedCopy(opened);
    // Saved before the close below, which may overwrite errno.
    int const reason = errno;
    ::close(opened);
    if (descriptor < 0) {
        problems.push_back("the native library " + label + " could not be loaded: " + std::strerror(reason));
        return {};
    }
    // An empty gate means no check is made. Otherwise it gets the path as the pack lists it,
    // together with the descriptor of the copy.
    if (gate) {
        if (std::optional<std::string> refusal = gate(listedPath, descriptor)) {
            ::close(descriptor);
            // The gate's refusal is added as it stands, without the label, so it has to be a full
            // sentence.
            problems.push_back(std::move(*refusal));
            return {};
        }
    }
    std::string error;
    // The descriptor must remain open until this returns, because the library is opened through a
    // path that names the descriptor.
    std::shared_ptr<Library> library = Library::openDescriptor(descriptor, error);
    ::close(descriptor);  // the loader keeps its own mapping
    return loadOpened(std::move(library), error, label, packId, problems);
}

}  // namespace

std::vector<ModuleFactory> factories(pack::Pack const& pack, std::vector<std::string>& problems,
                                     LibraryGate const& gate) {
    // A pack without native modules is no problem and adds no message.
    if (pack.info.native.empty()) return {};
    std::string const libraryPath = libraryFor(pack.info.native);
    if (libraryPath.empty()) {
        std::string platforms;
        // The separator goes in front of every name but the first, giving "a, b" without a
        // trailing comma.
        for (auto const& [name, path] : pack.info.native) platforms += (platforms.empty() ? "" : ", ") + name;
        problems.push_back("its native modules are not built for this computer (" + std::string(platform()) +
                           "); the pack has them for " + platforms);
        return {};
    }
    // The loader gets the path the containment check resolved, links and all followed,
    // so what is opened is what was checked rather than wherever a link in the pack
    // points by the time the file is opened.
    std::optional<std::filesystem::path> const resolved = pack::heldFile(pack.folder, libraryPath);
    if (!resolved) {
        problems.push_back("pack.json names the native library " + inQuotes(libraryPath) +
                           ", which the pack does not hold");
        return {};
    }
    std::string const label = inQuotes(std::filesystem::path(libraryPath).filename().native());
    // Two paths go in: the resolved one is opened, while the one from pack.json is what the gate
    // sees.
    std::vector<ModuleFactory> result = loadChecked(*resolved, libraryPath, label, pack.info.id, gate, problems);

    std::string const facePrefix = "@" + pack.info.id + "/";
    // Drops only the modules whose face file is missing and keeps the rest of the library. The
    // predicate also reports, which works because it runs once per factory.
    std::erase_if(result, [&](ModuleFactory const& factory) {
        std::string_view face = factory.info.face;
        if (face.empty()) return false;
        // describe stored "@acme/faces/a.json"; the lookup inside the pack folder needs
        // "faces/a.json", which is also the path the message shows.
        if (face.starts_with(facePrefix)) face.remove_prefix(facePrefix.size());
        if (pack::holdsFile(pack.folder, face)) return false;
        problems.push_back("the native module " + inQuotes(factory.info.id) + " names " + inQuotes(face) +
                           ", which the pack does not hold");
        return true;
    });
    return result;
}

// No pack folder is known here, so faces are not looked up. `packId` still matters, because
// describe accepts only ids that start with it.
std::vector<ModuleFactory> load(std::filesystem::path const& path, std::string_view packId,
                                std::vector<std::string>& problems) {
    std::string error;
    std::shared_ptr<Library> library = Library::open(path, error);
    return loadOpened(std::move(library), error, inQuotes(path.filename().native()), packId, problems);
}

// `record` must stay valid as long as `keepAlive` is held. Every definition takes a share of it,
// so the library can be unloaded only after the last factory and instance are gone.
std::vector<ModuleFactory> factoriesOf(kv_library const* record, std::shared_ptr<void const> keepAlive,
                                       std::string_view packId, std::vector<std::string>& problems) {
    if (auto const reason = libraryRefusal(record)) {
        problems.push_back("the native library " + *reason + ": none of it was loaded");
        return {};
    }
    std::vector<ModuleFactory> result;
    std::vector<std::string> acceptedIds;
    for (std::uint32_t i = 0; i < record->count; ++i) {
        // Counted from 1 for the reader; describe swaps this for the quoted id once that is known.
        std::string label = "native module " + std::to_string(i + 1);
        kv_module const* const module = record->modules[i];
        if (module == nullptr) {
            problems.push_back(label + " is missing from its library's list");
            continue;
        }
        std::string error;
        std::shared_ptr<Definition const> definition = describe(module, packId, keepAlive, label, error);
        if (!definition) {
            problems.push_back(label + " " + error);
            continue;
        }
        if (std::find(acceptedIds.begin(), acceptedIds.end(), definition->id) != acceptedIds.end()) {
            problems.push_back(label + " uses the id of another module in its library");
            continue;
        }
        // Taken before the trial, so a later module with the same id is refused even if this one
        // fails its trial.
        acceptedIds.push_back(definition->id);
        {
            // One trial instance, destroyed before the next module is read.
            NativeInstance const trial(definition);
            if (!trial.hasInstance()) {
                problems.push_back(label + " could not make an instance");
                continue;
            }
            // Only the first problem is reported, and a single one is enough to leave the module
            // out. Leaving the block by `continue` destroys the trial instance too.
            std::vector<std::string> const paramProblems = trial.params().problems();
            if (!paramProblems.empty()) {
                problems.push_back(label + ": " + paramProblems.front());
                continue;
            }
        }
        result.push_back(factoryOf(definition));
    }
    return result;
}

}  // namespace kv::native
