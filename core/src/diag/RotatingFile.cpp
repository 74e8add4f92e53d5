/*
 * Appends lines to a log file and, when the next one would pass the size limit, shifts the
 * numbered older files up by one and starts a new file.
 */
#include "kv/diag/RotatingFile.h"

#include <system_error>

namespace kv::diag {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(fs::path folder_, std::string baseName_, std::uint64_t maxBytes_,
                           std::uint64_t keep_)
    : folder(std::move(folder_)), baseName(std::move(baseName_)),
      maxBytes(maxBytes_ == 0 ? 1 : maxBytes_), keep(keep_) {
    open();
}

void RotatingFile::open() {
    std::error_code error;
    fs::create_directories(folder, error);
    auto const size = fs::file_size(pathOf(0), error);
    // An existing log is continued, so its size counts towards the limit; a size that cannot be
    // read counts as zero.
    bytes = error ? 0 : size;
    stream.open(pathOf(0), std::ios::out | std::ios::app | std::ios::binary);
}

fs::path RotatingFile::pathOf(std::uint64_t n) const {
    if (n == 0) return folder / (baseName + ".log");
    return folder / (baseName + "." + std::to_string(n) + ".log");
}

void RotatingFile::rotate() {
    stream.close();
    std::error_code error;
    if (keep > 0) {
        fs::remove(pathOf(keep), error);
        // Goes from the oldest down so that each target name is already free: with keep at 2, ".1"
        // becomes ".2", then the current file becomes ".1".
        for (std::uint64_t n = keep; n >= 1; --n) fs::rename(pathOf(n - 1), pathOf(n), error);
    } else {
        fs::remove(pathOf(0), error);
    }
    stream.clear();
    stream.open(pathOf(0), std::ios::out | std::ios::trunc | std::ios::binary);
    bytes = 0;
}

void RotatingFile::write(std::string_view line) {
    // The extra 1 is the newline. An empty file takes a line of any length, as rotating would gain
    // no room.
    if (bytes > 0 && bytes + line.size() + 1 > maxBytes) rotate();
    if (!stream.good()) return;
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.put('\n');
    bytes += line.size() + 1;
}

void RotatingFile::flush() {
    if (stream.good()) stream.flush();
}

}  // namespace kv::diag
