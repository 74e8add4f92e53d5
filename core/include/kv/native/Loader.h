#pragma once

#include "kv/module/ModuleFactory.h"
#include "kv/native/kv_module.h"
#include "kv/pack/Pack.h"

#include <filesystem>
#include <memory>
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

/// The factories of one pack's native library, in the library's module order: picks the
/// library for this computer, makes sure the pack holds it, loads it and drops modules
/// whose face file the pack does not hold. A pack that names no library has none.
std::vector<ModuleFactory> factories(pack::Pack const& pack, std::vector<std::string>& problems);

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
