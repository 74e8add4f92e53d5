#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kv::capture {

/// Why a capture file is not played, as a whole sentence for the user. Thrown by the
/// checks while a file is decoded; the decoder catches it and reports the text, so it
/// never leaves decoding.
class Refusal : public std::exception {
public:
    explicit Refusal(std::string message) : message(std::move(message)) {}
    char const* what() const noexcept override { return message.c_str(); }
    std::string const& text() const noexcept { return message; }

private:
    std::string message;
};

/// The catch-all message for files that cannot be read or built.
inline constexpr std::string_view unreadable =
    "This capture is damaged, or describes its network in a way this version cannot read.";

[[noreturn]] void refuse(std::string message);
/// "This capture is not laid out as a .nam file."
[[noreturn]] void refuseLayout();
/// "This capture is damaged: its network is described with sizes that cannot be."
[[noreturn]] void refuseSizes();
/// "This capture is too large to play: " + reason + "."
[[noreturn]] void refuseTooLarge(std::string_view reason);
/// "This kind of capture (" + kind + ") cannot be played without risking dropouts, so it is not loaded."
[[noreturn]] void refuseDropouts(std::string_view kind);

/// Text from a file made safe to show: at most its first 32 bytes, every byte outside
/// 32..126 replaced by "?".
std::string shown(std::string_view text);

}  // namespace kv::capture
