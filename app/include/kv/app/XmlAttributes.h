#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

/// The attributes of the first `<tag` element in `text` (the tag followed by a blank, "/"
/// or ">"), with entities decoded; none when there is no such element or its attributes
/// are malformed. A small scanner for the settings file and the older sound card element
/// it imports, not a general XML reader: it never throws, for any bytes.
std::optional<std::map<std::string, std::string>> xmlAttributes(std::string_view text, std::string_view tag);

/// The attributes from `start` (just after an element's tag) up to the first "/" or ">"
/// outside a value; none when they are malformed or the text ends first.
std::optional<std::map<std::string, std::string>> xmlAttributesAt(std::string_view text, std::size_t start);

}  // namespace kv::app
