#pragma once

#include "kv/base/JsonFwd.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kv::capture {

/// Files above this size are refused unread.
inline constexpr std::uint64_t maxCaptureFileBytes = 67108864;
/// A container this deep (the document being depth 1) makes a file too deep to read.
inline constexpr int tooDeepNesting = 49;

/// The top level of one network object, read by `describe`. The pointers refer into the
/// document it was read from.
struct Description {
    std::string version;
    std::string architecture;
    json const* config = nullptr;
    json const* weights = nullptr;
    json const* metadata = nullptr;  ///< null when absent or null
    double rate = -1.0;              ///< Hz, the file's "sample_rate"; -1 when absent
};

/// Reads the required keys and types of a network object. Throws Refusal: not an object
/// or a wrong type, "not laid out"; a missing key, "missing its '...'"; a rate outside
/// 8000..384000 Hz, the sample-rate message.
Description describe(json const& network);

/// What `walk` found.
struct WalkResult {
    std::uint64_t values = 0;    ///< the value itself and every element and member, at every depth
    bool tooDeep = false;        ///< a container at depth tooDeepNesting or more; the walk stopped there
    bool withinLimit = true;     ///< every number's magnitude is at most the limit
};

/// Counts a JSON value's values and checks its depth and its numbers, without recursion.
WalkResult walk(json const& value, double numberLimit);

/// What a streaming pass over a file's bytes found, before any document is built.
struct FileScan {
    bool isJson = false;     ///< well-formed JSON (no comments)
    bool isObject = false;   ///< and its top level is an object
    bool tooDeep = false;    ///< a container at depth tooDeepNesting or more
    std::uint64_t values = 0;
    std::uint64_t containers = 0;
    std::uint64_t members = 0;
};

/// Checks the bytes as JSON and counts what a document of them would hold, keeping only
/// the nesting state in memory, so that a hostile file is refused before it is parsed.
FileScan scanFile(std::span<std::byte const> bytes);

}  // namespace kv::capture
