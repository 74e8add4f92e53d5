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
    /// Set when the request was refused while it was read: its argument holds a preset
    /// past the session's size limits (a rig of too many nodes, say), and reading stopped
    /// there. The request is answered with this failure and never handled.
    std::string refusal;
};

/// Reads a posted text; never throws for any bytes. A preset sent inline (the argument's
/// "preset") is held to the size limits as it is read, so that an outsized one costs no
/// more than the text up to its first node too many; the request is then refused if its
/// id and name came before the preset, and ignored otherwise.
PostedMessage readPostedMessage(std::string_view text);

}  // namespace kv::webview
