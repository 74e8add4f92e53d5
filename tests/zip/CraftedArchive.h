#pragma once

// Zip archives written field by field, so that a test can set any field to any value, and
// the zip and unzip commands as outside checkers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace kv::test::zip {

struct CraftedEntry {
    std::string name{};
    std::vector<std::byte> payload{};  ///< as stored in the archive (packed when method is 8)
    std::uint32_t size = 0;          ///< uncompressed size to list
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> compressedSize{};  ///< listed; the payload's size when not set
    std::optional<std::uint32_t> headerOffset{};   ///< listed; the true offset when not set
};

struct EndRecord {
    std::uint16_t disk = 0, directoryDisk = 0;
    std::optional<std::uint16_t> onDisk{}, total{};
    std::optional<std::uint32_t> directorySize{}, directoryOffset{};
    std::string comment{};
};

inline void putLe(std::vector<std::byte>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(std::byte((value >> (8 * i)) & 0xFF));
}

struct Field {
    std::uint64_t value;
    int bytes;
};
inline void putFields(std::vector<std::byte>& out, std::initializer_list<Field> fields) {
    for (auto const field : fields) putLe(out, field.value, field.bytes);
}

inline void putText(std::vector<std::byte>& out, std::string const& text) {
    for (char c : text) out.push_back(std::byte(c));
}

inline std::vector<std::byte> craftArchive(std::vector<CraftedEntry> const& entries, EndRecord const& end = {}) {
    std::vector<std::byte> out, directory;
    for (auto const& e : entries) {
        auto const offset = std::uint32_t(out.size());
        auto const packedSize = e.compressedSize.value_or(std::uint32_t(e.payload.size()));
        putLe(out, 0x04034B50, 4);
        putLe(out, 20, 2);
        putLe(out, e.flags, 2);
        putLe(out, e.method, 2);
        putLe(out, 0, 4);  // time and date
        putLe(out, e.crc, 4);
        putLe(out, packedSize, 4);
        putLe(out, e.size, 4);
        putLe(out, e.name.size(), 2);
        putLe(out, 0, 2);
        putText(out, e.name);
        out.insert(out.end(), e.payload.begin(), e.payload.end());

        putLe(directory, 0x02014B50, 4);
        putLe(directory, 20, 2);
        putLe(directory, 20, 2);
        putLe(directory, e.flags, 2);
        putLe(directory, e.method, 2);
        putLe(directory, 0, 4);
        putLe(directory, e.crc, 4);
        putLe(directory, packedSize, 4);
        putLe(directory, e.size, 4);
        putLe(directory, e.name.size(), 2);
        putLe(directory, 0, 2);
        putLe(directory, 0, 2);
        putLe(directory, 0, 8);  // disk, internal and external attributes
        putLe(directory, e.headerOffset.value_or(offset), 4);
        putText(directory, e.name);
    }
    auto const directoryOffset = std::uint32_t(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    putLe(out, 0x06054B50, 4);
    putLe(out, end.disk, 2);
    putLe(out, end.directoryDisk, 2);
    putLe(out, end.onDisk.value_or(std::uint16_t(entries.size())), 2);
    putLe(out, end.total.value_or(std::uint16_t(entries.size())), 2);
    putLe(out, end.directorySize.value_or(std::uint32_t(directory.size())), 4);
    putLe(out, end.directoryOffset.value_or(directoryOffset), 4);
    putLe(out, end.comment.size(), 2);
    putText(out, end.comment);
    return out;
}

/// The program's path when it is on PATH.
inline std::optional<std::filesystem::path> findProgram(std::string const& name) {
    char const* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::error_code ignored;
        auto const candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && std::filesystem::is_regular_file(candidate, ignored)) return candidate;
    }
    return std::nullopt;
}

/// Runs a shell command with its output sent to `log`; gives its exit status.
inline int runCommand(std::string const& command, std::filesystem::path const& log) {
    int const status = std::system(("(" + command + ") >'" + log.string() + "' 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kv::test::zip
