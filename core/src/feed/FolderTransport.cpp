#include "kv/feed/FolderTransport.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kv/base/FileNames.h"
#include "kv/base/ReadFile.h"
#include "kv/feed/Address.h"

namespace kv::feed {
namespace {

/// The decoded file path an address names inside the folder, or none when it names no
/// file there: the part after the host, without query or fragment, must decode to a
/// plain relative path. A decoded control byte is refused as well: the system would cut
/// the path at a zero byte and serve another file than the one named.
std::optional<std::string> servedPath(std::string_view url) {
    std::string_view const afterScheme = url.substr(std::string_view("https://").size());
    std::size_t const slash = afterScheme.find('/');
    std::string_view path;
    if (slash != std::string_view::npos) {
        path = afterScheme.substr(slash + 1);
        path = path.substr(0, path.find_first_of("#?"));
    }
    std::optional<std::string> decoded = percentDecoded(path);
    if (!decoded || decoded->empty() || decoded->find('\\') != std::string::npos || hasOddSegment(*decoded) ||
        hasControlByte(*decoded))
        return std::nullopt;
    return decoded;
}

Response answer(std::filesystem::path const& folder, Request const& request) {
    Response response;
    if (!request.url.starts_with("https://")) {
        response.error = "only https addresses are fetched";
        return response;
    }
    std::string const missing = "there is no file at '" + request.url + "'";
    std::optional<std::string> const path = servedPath(request.url);
    if (!path) {
        response.error = missing;
        return response;
    }
    std::filesystem::path const file = folder / *path;
    std::error_code failed;
    bool const regular = std::filesystem::is_regular_file(file, failed);  // follows links
    std::uintmax_t const size = regular ? std::filesystem::file_size(file, failed) : 0;
    if (!regular || failed) {
        response.error = missing;
        return response;
    }
    if (size > request.maxBytes) {
        response.error = "it is larger than " + std::to_string(request.maxBytes) + " bytes";
        return response;
    }
    std::optional<std::vector<std::byte>> bytes = kv::readFileBytes(file, request.maxBytes);
    if (!bytes) {
        response.error = missing;
        return response;
    }
    response.body = std::move(*bytes);
    return response;
}

}  // namespace

Transport folderTransport(std::filesystem::path folder) {
    return [folder = std::move(folder)](Request const& request) { return answer(folder, request); };
}

}  // namespace kv::feed
