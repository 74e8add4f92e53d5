#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::webview {

/// One answer to the web view's request for an address of our own scheme.
struct Resource {
    std::vector<std::uint8_t> data;
    std::string mimeType;
};

}  // namespace kv::webview
