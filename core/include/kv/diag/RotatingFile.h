#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kv::diag {

/// An append-only text file capped in size, with numbered older files: base.log is the
/// current one, base.1.log the newest older one, up to base.<keep>.log. A line is never
/// split, and never rotated away from an empty file. File errors are swallowed: a log
/// must not take its writer down. Not thread-safe; the logger guards it with a mutex.
class RotatingFile {
public:
    /// maxBytes 0 is taken as 1. Opens (creating the folder) at once.
    RotatingFile(std::filesystem::path folder, std::string baseName, std::uint64_t maxBytes,
                 std::uint64_t keep);

    void open();
    std::filesystem::path pathOf(std::uint64_t n) const;
    void rotate();
    /// Writes one line and a newline, rotating first when it would pass the cap.
    void write(std::string_view line);
    void flush();
    bool isGood() const { return stream.good(); }
    std::uint64_t byteCount() const noexcept { return bytes; }

private:
    std::filesystem::path folder;
    std::string baseName;
    std::uint64_t maxBytes;
    std::uint64_t keep;
    std::ofstream stream;
    std::uint64_t bytes = 0;
};

}  // namespace kv::diag
