#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

/// Checking a feed folder before it is published: its "index.json" is read as a client
/// would read it from a server, and every file it lists inside the folder is held against
/// its listing. Only reads; any thread.
namespace kv::feed {

/// The address check reads the index as if fetched from: a host under the top-level
/// domain reserved never to resolve, so no listed address can be taken for a real one.
inline constexpr std::string_view checkPlaceholder = "https://feed.invalid/index.json";

/// The problems of `folder`, an empty list when it is ready: the index reader's notes
/// first, then per listed item in index order at most one text about the file's size or
/// hash and one about its content. A missing or unreadable index gives a single text.
/// Items whose address lies outside the folder are not checked. Never throws for what
/// the folder holds.
[[nodiscard]] std::vector<std::string> check(std::filesystem::path const& folder);

}  // namespace kv::feed
