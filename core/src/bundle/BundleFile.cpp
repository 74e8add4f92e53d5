/*
 * Cuts a path after its last '/', so "assets/1/a.wav" gives "a.wav"; the result views the caller's
 * text and owns nothing.
 */
#include "kv/bundle/BundleFile.h"

namespace kv::bundle {

std::string_view fileNameOf(std::string_view path) noexcept {
    std::size_t const slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kv::bundle
