/*
 * Settles which names may become files and folders of a preset library. A preset's free-text name
 * is cleaned into a file name in a fixed order: bytes replaced, ends trimmed, length cut, then
 * device names avoided. Folder paths are judged through the same cleaning, since a segment passes
 * only if the cleaning would leave it as it is, so a change to the cleaning changes which folders
 * are accepted too.
 */
#include "kv/preset/LibraryFiles.h"

#include <array>
#include <string>

#include "kv/base/AtomicWrite.h"

namespace kv::preset {

bool writeAtomically(std::filesystem::path const& target, std::string_view text) {
    return kv::detail::writeAtomically(target, text);
}

namespace {

constexpr std::size_t maxNameBytes = 80;
constexpr std::size_t maxFolderSegments = 4;

bool isReplaced(unsigned char byte) {
    if (byte < 32 || byte == 127) return true;
    switch (byte) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

// Trims both ends only: " ..My.Tone. " becomes "My.Tone". A text of nothing but dots and blanks
// becomes empty.
void trimDotsAndBlanks(std::string& text) {
    std::size_t const first = text.find_first_not_of(". ");
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    std::size_t const last = text.find_last_not_of(". ");
    text = text.substr(first, last - first + 1);
}

// Windows reserves these names in any letter case and with any extension: "con.old" is compared as
// "CON". "LPT1" to "LPT9" match, "LPT0" and "LPT10" don't.
bool isReservedDeviceName(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (std::string_view reserved : plain)
        if (stem == reserved) return true;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")))
        return stem[3] >= '1' && stem[3] <= '9';
    return false;
}

}  // namespace

std::string fileNameFor(std::string_view name) {
    std::string result(name);
    for (char& c : result)
        if (isReplaced(static_cast<unsigned char>(c))) c = '-';
    trimDotsAndBlanks(result);
    if (result.size() > maxNameBytes) {
        // Steps back off UTF-8 continuation bytes so no character is split: a three-byte one at
        // bytes 79 to 81 moves the cut from 80 to 79.
        std::size_t cut = maxNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
        result.resize(cut);
        // The cut may have left a dot or blank at the new end.
        trimDotsAndBlanks(result);
    }
    if (result.empty()) return "Untitled";
    if (isReservedDeviceName(result)) result += '-';
    return result;
}

// An empty answer means the folder is fine. "Live/Clean" passes with two segments; "Live//Clean"
// and "Live/" fail on an empty one.
std::string folderProblem(std::string_view folder) {
    if (folder.empty()) return {};
    std::string problem("'");
    problem.append(folder).append("' can't be a folder for presets");
    if (folder.front() == '/') return problem;
    std::size_t segments = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = folder.find('/', start);
        std::string_view const segment =
            folder.substr(start, end == std::string_view::npos ? end : end - start);
        if (++segments > maxFolderSegments) return problem;
        if (segment.empty() || segment.size() > maxNameBytes || segment.front() == '.' ||
            fileNameFor(segment) != segment)
            return problem;
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
}

}  // namespace kv::preset
