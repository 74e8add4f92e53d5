#pragma once

// Reading configuration values the way capture files write them. Inside the runtime a
// malformed value throws ModelError; the public entry points turn it into an error text.

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/nam/Activation.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv::nam::detail {

/// A network that cannot be read or built, with the reason.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string const& reason);

/// The member; ModelError when it is missing. (Optional members: jsonRead::find.)
json const& required(json const& object, std::string_view key);

/// Any JSON number, truncated toward zero and held within the range of int.
int toInt(json const& value, std::string_view what);
/// A JSON boolean.
bool toBool(json const& value, std::string_view what);
/// A JSON number as float.
float toFloat(json const& value, std::string_view what);

int requiredInt(json const& object, std::string_view key);
int optionalInt(json const& object, std::string_view key, int fallback);
bool requiredBool(json const& object, std::string_view key);
bool optionalBool(json const& object, std::string_view key, bool fallback);
std::vector<int> intList(json const& value, std::string_view what);

/// An activation given as a name or as {"type": name, parameters...}.
ActivationSpec readActivation(json const& value);

}  // namespace kv::nam::detail
