#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kv/base/JsonFwd.h"

namespace kv::bundle {

/// Gives the new text of one asset reference.
using Replace = std::function<std::string(std::string_view reference)>;

/// Replaces, in place, every asset reference of a preset (or of a bare rig or session):
/// each text in a node's "assets" object, for the nodes of the preset's rig, of every
/// track's rig and of every track input's "instrument", and each text "path" of the
/// preset's own "assets" list. Values of other types are skipped; it never fails. Any
/// thread.
void rewriteAssets(json& preset, Replace const& replace);

}  // namespace kv::bundle
