#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

/// The rules every reader of file names from outside shares (a feed's addresses, a pack
/// archive's entries), and the one way a message quotes such a name. Pure text
/// functions; any thread.
namespace kv {

/// Whether `text` holds a byte below 32 or the byte 127: the system cuts a file path at
/// a zero byte, a newline or an escape in a name breaks every list and message it
/// reaches, and no served or installed file name needs a control character.
[[nodiscard]] bool hasControlByte(std::string_view text) noexcept;

/// Two of the slash-separated relative `paths` that name different entries of one folder
/// whose names differ only in the case of ASCII letters ("PACK.JSON" beside "pack.json",
/// or the folders "Irs/a.wav" and "irs/b.wav" open): on a file system that ignores case
/// one would overwrite the other. The earlier-listed name comes first; none when no two
/// clash. Names listed twice exactly are no clash here.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> caseOnlyClash(
    std::span<std::string const> paths);

/// A name from outside as a message quotes it: between apostrophes, as well-formed UTF-8
/// (see validUtf8), every control byte written as an escape ("\n", "\r", "\t", "\0" or
/// "\x1b"), so that a name can never break a log line or a list it is shown in.
[[nodiscard]] std::string quotedName(std::string_view text);

}  // namespace kv
