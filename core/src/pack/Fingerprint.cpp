#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "kv/pack/PackFolder.h"
#include "kv/pack/Scan.h"

namespace kv::pack {

namespace fs = std::filesystem;

namespace {

void appendNumber(std::string& line, auto number) {
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    line.append(digits, end);
}

/// ":time:size" of one entry. The time and size come from stat, through links, in Unix
/// nanoseconds: the standard library's file clock counts from another epoch. A broken
/// link gives its own time, so pointing it elsewhere still shows.
void appendTimeAndSize(std::string& line, char const* path) {
    struct stat status {};
    bool const followed = ::stat(path, &status) == 0;
    if (!followed && ::lstat(path, &status) != 0) status = {};
    std::int64_t const nanoseconds =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    std::uint64_t const size =
        followed && S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    line.push_back(':');
    appendNumber(line, nanoseconds);
    line.push_back(':');
    appendNumber(line, size);
}

}  // namespace

std::string fingerprint(fs::path const& packsFolder) {
    if (packsFolder.empty()) return {};
    std::error_code error;
    fs::recursive_directory_iterator entry(packsFolder, fs::directory_options::skip_permission_denied, error);
    if (error) return {};
    // The walk's paths all begin with the folder as given and a separator: cutting that
    // prefix is the relative path, without the cost of canonicalising every entry.
    std::size_t const prefix = (packsFolder / "x").native().size() - 1;

    std::vector<std::string> lines;
    for (; !error && entry != fs::recursive_directory_iterator() && lines.size() < maxFingerprintLines;
         entry.increment(error)) {
        fs::path const& path = entry->path();
        if (isHidden(path)) {
            entry.disable_recursion_pending();
            continue;
        }
        std::string line = path.native().substr(prefix);
        appendTimeAndSize(line, path.c_str());
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());

    std::size_t length = 0;
    for (std::string const& line : lines) length += line.size() + 1;
    std::string text;
    text.reserve(length);
    for (std::string const& line : lines) text.append(line).push_back(';');
    return text;
}

}  // namespace kv::pack
