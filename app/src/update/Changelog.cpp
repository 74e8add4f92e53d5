/*
 * Holds the release history as built-in text and cuts the section of one version out of a
 * changelog given as text. The search walks line by line, remembers where the body after the
 * wanted heading starts, and stops at the next release heading or at the end of the text. Nothing
 * is kept between calls, and an empty result stands both for a missing version and for a section
 * without text.
 */
#include "kv/update/Changelog.h"

#include <algorithm>

namespace kv::update {
namespace {

// The release history, newest first. Each release adds its section on top when it is
// cut; what's new in the running version is taken from here.
constexpr std::string_view builtInChangelog = R"(# Korvel changelog

Every release of Korvel, the guitar amp-and-effects rig, newest first.

## [1.0.0] - 2026-12-16

### Added
- Live playing through the sound card with amps, cabinets, pedals and effects on up to eight tracks.
- Presets, module presets, setlists, content packs and the content feed.
- Recording of takes and the riff catcher, backing tracks, the drum machine, metronome, tuner and practice log.
- Tone matching against a reference recording.
- The CLAP plug-in, which plays rigs from MIDI inside a host.
- Self-update of a self-contained install folder, with every download signed.
)";

std::string sectionTrimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    std::size_t const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace

std::string_view changelogText() {
    return builtInChangelog;
}

std::string changelogSection(std::string_view changelog, std::string_view version) {
    if (changelog.empty()) return {};
    // The closing bracket is part of the match, so asking for "1.0" does not find "## [1.0.0]".
    std::string const heading = "## [" + std::string(version) + "]";
    std::size_t start = std::string_view::npos;
    for (std::size_t line = 0; line <= changelog.size();) {
        std::size_t const end = std::min(changelog.find('\n', line), changelog.size());
        std::string_view const text = changelog.substr(line, end - line);
        if (start == std::string_view::npos) {
            // A heading on the last line without a newline gives an empty body instead of a start
            // past the end.
            if (text.starts_with(heading)) start = end == changelog.size() ? end : end + 1;
        } else if (text.size() >= 3 && text.starts_with("## ")) {
            return sectionTrimmed(changelog.substr(start, line - start));
        }
        if (end == changelog.size()) break;
        line = end + 1;
    }
    if (start == std::string_view::npos) return {};
    return sectionTrimmed(changelog.substr(start));
}

}  // namespace kv::update
