#include "kv/webview/PostedMessage.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kv/base/JsonParse.h"
#include "kv/preset/Preset.h"

namespace kv::webview {
namespace {

/// A JSON number as a 64-bit id: a fraction cut off, values beyond the range held at
/// its ends (no page counts that far; the cast must simply stay defined).
std::int64_t idFrom(json const& number) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>();
    if (number.is_number_unsigned()) {
        auto const value = number.get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(Limits::max()) ? Limits::max()
                                                                 : static_cast<std::int64_t>(value);
    }
    double const value = std::trunc(number.get<double>());
    if (!(value < 9223372036854775808.0)) return Limits::max();
    if (!(value >= -9223372036854775808.0)) return Limits::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace

PostedMessage readPostedMessage(std::string_view text) {
    PostedMessage message;
    // A preset sent inline is the one large thing a request carries that the session
    // limits bound.
    static std::vector<JsonCountLimit> const limits = preset::countLimits({"argument", "preset"});
    std::string tooMuch;
    std::optional<json> parsed = parseJsonWithin(text, limits, tooMuch);
    if (!parsed || !parsed->is_object()) return message;
    json const& object = *parsed;
    auto const member = [&](char const* key) -> json const* {
        auto const found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    };
    json const* loaded = member("loaded");
    json const* id = member("id");
    json const* name = member("name");
    if (loaded != nullptr && !loaded->is_boolean()) return message;
    if (loaded != nullptr && loaded->get<bool>()) {
        message.kind = PostedMessage::Kind::loaded;
        return message;
    }
    if ((id != nullptr && !id->is_number()) || (name != nullptr && !name->is_string())) return message;
    std::int64_t const number = id != nullptr ? idFrom(*id) : 0;
    std::string const requestName = name != nullptr ? name->get<std::string>() : std::string();
    if (number <= 0 || requestName.empty()) return message;
    message.kind = PostedMessage::Kind::request;
    message.id = number;
    message.name = requestName;
    if (!tooMuch.empty())
        message.refusal = std::move(tooMuch);  // the argument was read only in part
    else if (json const* argument = member("argument"))
        message.argument = *argument;
    return message;
}

}  // namespace kv::webview
