#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

typedef struct _GIOStream GIOStream;
typedef struct _GSocketConnection GSocketConnection;

namespace kv::test {

/// The longest request line and the largest request head (request line and headers) a
/// kept connection passes to the HTTP library, in bytes. Both stay below the library's
/// own limit (64 KiB), past which it drops the connection without an answer.
inline constexpr std::size_t maxRequestLineBytes = 8 * 1024;
inline constexpr std::size_t maxRequestHeadBytes = 32 * 1024;

/// Where one connection's bytes stand in its requests, and which of them the HTTP
/// library may read: requests pass unchanged while their heads keep within the limits;
/// the head that passes one is refused, read to its end and dropped, and then the stream
/// ends. Pure; one per connection, on one thread.
class RequestFraming {
public:
    struct Step {
        std::size_t taken = 0;  ///< bytes of `in` used up
        std::size_t given = 0;  ///< bytes written to `out`, all taken from `in` in order
        int refusal = 0;        ///< 414 or 431 when this step refused a head, else 0
        bool ended = false;     ///< nothing more is passed on (the refused head is over)
    };

    /// Takes what it can of `in` (`atEnd`: no more comes), writing what passes to `out`.
    /// Takes nothing when `out` is empty while a head or body is passing.
    Step take(std::string_view in, std::span<char> out, bool atEnd);

private:
    enum class Part { head, body, refused, ended };
    bool takeHeadByte(char c);

    Part part = Part::head;
    std::string head;           ///< the head so far (kept up to one byte past its limit)
    std::size_t lineBytes = 0;  ///< of the current line
    bool firstLine = true;
    std::uint64_t bodyLeft = 0;
    int refusal = 0;
};

/// `connection` as the HTTP library is handed it: its requests pass unchanged while their
/// heads keep within the limits above. A request line past its limit is answered "414
/// URI Too Long", a head past its limit "431 Request Header Fields Too Large", written
/// here (the library would only drop the connection); the connection's sending side is
/// then shut, and the rest of that head is read and dropped, so the client meets the
/// answer rather than a reset, before the library sees the connection end. Bodies are
/// framed by their "Content-Length" (a chunked one is the library's to refuse). Returns a
/// new reference; runs on the thread of the connection's main context.
GIOStream* limitRequestHeads(GSocketConnection* connection);

}  // namespace kv::test
