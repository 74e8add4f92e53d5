#pragma once

#include <optional>

#include "kv/base/Json.h"
#include "kv/update/Appcast.h"

/// The form in which status.json keeps the release on offer ("available").
namespace kv::update::detail {

json toJson(Release const& release);
/// None unless `value` is an object with a non-empty "version" text; "channel" is stable
/// only for "stable"; a download is taken when it is an object with a whole "size".
std::optional<Release> releaseFrom(json const& value);

}  // namespace kv::update::detail
