#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The rules for the addresses the program fetches: which texts are usable https
/// addresses, how an address written in a fetched document becomes an absolute one, and
/// the undoing of %XX escapes. Pure text functions; any thread.
namespace kv::feed {

/// Why `address` is not a usable https address, or "" when it is one: at most 2000
/// bytes, beginning with "https://" exactly, every byte printable (33..126) and none of
/// `"<>\^`{|}`, and a non-empty host part without "@" (a port is fine). Nothing else of
/// the address is examined.
[[nodiscard]] std::string urlProblem(std::string_view address);

/// `reference` as an absolute https address, read relative to `base` (the address of the
/// document that holds it, one urlProblem accepted). An absolute https reference comes
/// back unchanged when urlProblem accepts it; any other absolute one is refused. A
/// relative reference must be a plain path below the base's folder: no leading "/",
/// query, fragment, odd segment (see hasOddSegment) or unusable byte. On failure the
/// result is none and `error` holds the reason; on success `error` is left alone.
[[nodiscard]] std::optional<std::string> resolve(std::string_view base, std::string_view reference,
                                                 std::string& error);

/// `text` with every %XX escape (hexadecimal digits of either case) replaced by its
/// byte; "+" stays "+". None when a "%" is not followed by two hexadecimal digits.
/// Decoded bytes are not examined: a "/", "%" or zero byte may come out, so a caller
/// that makes a file path of the result also refuses hasOddSegment and kv::hasControlByte
/// (kv/base/FileNames.h).
[[nodiscard]] std::optional<std::string> percentDecoded(std::string_view text);

/// Whether the slash-separated `path` has an empty, "." or ".." segment (so a leading,
/// trailing or doubled "/" counts, and so does the empty path).
[[nodiscard]] bool hasOddSegment(std::string_view path) noexcept;

}  // namespace kv::feed
