#pragma once

// The one way our code includes the JSON library: its internal assertions become a
// logic error that the reader of a file or request catches, instead of an abort.
// Every user of JSON includes this header, never <nlohmann/json.hpp> directly.

#include <stdexcept>
#include <string>

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "include kv/base/Json.h before anything that includes <nlohmann/json.hpp>"
#endif

namespace kv::detail {
[[noreturn]] inline void jsonAssertionFailed(char const* condition) {
    throw std::logic_error(std::string("JSON was read in a way its content does not allow: ") + condition);
}
}  // namespace kv::detail

#define JSON_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::kv::detail::jsonAssertionFailed(#condition))

#include <nlohmann/json.hpp>

namespace kv {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace kv
