#pragma once

#include "kv/module/ModuleFactory.h"
#include "kv/native/kv_module.h"
#include "kv/pack/Pack.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Turning a content pack's native library into module factories. Everything here runs
/// on the thread that reloads the packs (the control thread) and reports every problem
/// as one message appended to the caller's list; nothing is thrown for a bad pack or
/// library, and one bad module never stops the others.
///
/// Ownership: each factory's Definition holds the open Library; the factory, its create
/// function and every instance hold the Definition. The library is closed when the last
/// of them goes, so removing a pack's factories never unloads code that still runs.
namespace kv::native {

/// Asked before a library is loaded, with the path the pack lists for this computer and
/// a read-only descriptor of the file that will be loaded (read it with pread; neither
/// move nor close it): the problem that refuses the library, or nothing to load it.
using LibraryGate = std::function<std::optional<std::string>(std::string_view listedPath, int descriptor)>;

/// The factories of one pack's native library, in the library's module order: picks the
/// library for this computer, makes sure the pack holds it, opens it, asks `gate` (when
/// given), loads it through the descriptor the gate saw and drops modules whose face file
/// the pack does not hold. A pack that names no library has none.
std::vector<ModuleFactory> factories(pack::Pack const& pack, std::vector<std::string>& problems,
                                     LibraryGate const& gate = {});

/// The factories of one library file: opens it, calls its entry point with interface
/// version 1 and reads what it returns. Messages name the file by its last component.
std::vector<ModuleFactory> load(std::filesystem::path const& path, std::string_view packId,
                                std::vector<std::string>& problems);

/// The factories of an opened library's record. `keepAlive` is held by every Definition
/// read from it. Each accepted module is tried once (create, then destroy) before it
/// becomes a factory.
std::vector<ModuleFactory> factoriesOf(kv_library const* record, std::shared_ptr<void const> keepAlive,
                                       std::string_view packId, std::vector<std::string>& problems);

}  // namespace kv::native
