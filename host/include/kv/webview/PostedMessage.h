#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kv/base/Json.h"

namespace kv::webview {

/// One text the page posted through `__kv_post`, read: the page's loaded message, a
/// request, or something to ignore (not JSON, not an object, a member of the wrong type,
/// an id not above 0 or an empty name). Ignored messages get no reply.
struct PostedMessage {
    enum class Kind { ignored, loaded, request };
    Kind kind = Kind::ignored;
    std::int64_t id = 0;  ///< a request's id (a fraction cut off)
    std::string name;     ///< a request's name
    json argument;        ///< a request's argument; null when absent
};

/// Reads a posted text; never throws for any bytes.
PostedMessage readPostedMessage(std::string_view text);

}  // namespace kv::webview
