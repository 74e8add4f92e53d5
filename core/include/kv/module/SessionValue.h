#pragma once

#include "kv/base/JsonFwd.h"

namespace kv {

class Param;

/// The JSON value the session document stores for a parameter's current value:
/// integer and choice kinds a JSON integer (rounded, halves away from zero); toggles a
/// boolean (true from 0.5 up); continuous values the shortest decimal that reads back as
/// the same 32-bit float, as a JSON number (0.1 stays 0.1, not 0.10000000149011612).
/// Control thread; allocates.
json sessionValue(Param const& p);

/// The boolean member `name` of a JSON object, or `fallback` when the value is not an
/// object, has no such member, or the member is not a boolean. Never throws.
bool flagOr(json const& object, char const* name, bool fallback) noexcept;

}  // namespace kv
