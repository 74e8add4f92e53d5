#include "ReadFile.h"

#include <fstream>
#include <system_error>

namespace kv::feed::detail {

std::optional<std::vector<std::byte>> readFile(std::filesystem::path const& path, std::uint64_t maximum) {
    std::error_code failed;
    std::uintmax_t const size = std::filesystem::file_size(path, failed);
    if (failed || size > maximum) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::vector<std::byte> bytes(static_cast<std::size_t>(size));
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The size was taken first, so what is read never exceeds the limit; a file that
    // shrank meanwhile is not one whole file.
    if (static_cast<std::uintmax_t>(stream.gcount()) != size) return std::nullopt;
    return bytes;
}

}  // namespace kv::feed::detail
