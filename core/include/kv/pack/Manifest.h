#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kv/base/JsonFwd.h"
#include "kv/pack/Pack.h"

/// The readers of a pack's two file formats: pack.json and the module definition files
/// of its "modules" folder. They take parsed JSON, touch no file, keep no state and throw
/// nothing for bad content; any thread. Whatever they accept is what the scan cache may
/// hold too: the cache reads its entries back through them.
namespace kv::pack {

/// The header of a valid pack.json. Otherwise nothing, with `error` set to a message that
/// begins "pack.json " ("pack.json has an unknown key 'x'"); left alone on success.
/// Pack installation and pack summaries check an archive's pack.json with it as well.
[[nodiscard]] std::optional<Info> readInfo(json const& document, std::string& error);

/// One module definition of the pack with the id `packId`, its `file` left empty.
/// Otherwise nothing, with `message` set to the reason without a file name in front
/// ("has an 'id' that is not ...").
[[nodiscard]] std::optional<ModuleSpec> readModule(json const& document, std::string_view packId,
                                                   std::string& message);

/// Why a pack with native libraries was not installed when native code was not allowed:
/// names the pack in its first sentence. Pack installation returns it as its error.
std::string nativeWarning(std::string_view packId);

}  // namespace kv::pack
