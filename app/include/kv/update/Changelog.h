#pragma once

#include <string>
#include <string_view>

/// The release history compiled into the app, and one release's part of it. Any thread.
namespace kv::update {

/// The built-in changelog (Markdown): a "# " title, then one section per release, newest
/// first, each opened by a line "## [VERSION] - DATE".
[[nodiscard]] std::string_view changelogText();

/// The body of the section opened by a line that begins with "## [" + version + "]", up
/// to the next line of three or more characters that begins with "## ", trimmed of
/// blanks and line breaks; empty when there is no such section.
[[nodiscard]] std::string changelogSection(std::string_view changelog, std::string_view version);

}  // namespace kv::update
