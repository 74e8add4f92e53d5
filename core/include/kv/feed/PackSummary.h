#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// What a pack archive holds, read from its bytes in memory without unpacking anything to
/// disk: before a downloaded pack is installed, and while a feed is built or checked.
/// Keeps no state; any thread.
namespace kv::feed {

struct PackSummary {
    std::string id;
    std::string name;
    std::string version;
    std::string author;
    std::string license;
    std::string description;
    /// The ids of the definitions in the pack's modules folder, ascending in byte order;
    /// an id two files share is listed twice.
    std::vector<std::string> modules;
    bool native = false;  ///< pack.json names a native library for some platform

    friend bool operator==(PackSummary const&, PackSummary const&) = default;
};

/// The summary of the pack archive `bytes`. Its pack.json is the first directory entry
/// named "pack.json" or one folder name, "/" and "pack.json" (never under "__MACOSX/");
/// the module files are the .json files directly in the modules folder beside it. Only
/// pack.json and the module files are inflated, each up to 256 KB; a module file that
/// cannot be read or has no text "id" is skipped. Nothing when the bytes are not a pack,
/// with `error` set to the zip reader's message, "there is no pack.json in it", "its
/// pack.json is not valid JSON" or the header reader's message; `error` is left as it
/// was on success.
[[nodiscard]] std::optional<PackSummary> summarizePack(std::span<std::byte const> bytes, std::string& error);

/// A display name as the lower-case words of feed item ids: ASCII letters and digits
/// kept (letters lowered), every run of other bytes (each byte of a non-ASCII character
/// too) between two kept ones turned into one "-"; the empty text when nothing is kept.
[[nodiscard]] std::string idWordsFor(std::string_view text);

}  // namespace kv::feed
