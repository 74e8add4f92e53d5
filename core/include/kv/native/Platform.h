#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kv::native {

/// The name this computer's native libraries are listed under in a pack's "native" map:
/// "linux-x86_64". Messages about missing libraries name it too.
std::string_view platform() noexcept;

/// The platform family a pack may list one library under for every processor: "linux".
std::string_view platformFamily() noexcept;

/// The library path a pack's header lists for this computer (`pack::Info::native`): the
/// one under `platform()`, else the one under `platformFamily()`, else an empty text.
std::string libraryFor(std::map<std::string, std::string, std::less<>> const& native);

}  // namespace kv::native
