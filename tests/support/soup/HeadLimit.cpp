/*
 * Puts a byte filter between a socket connection's input and the HTTP library that reads it. GIO
 * passes the bytes it has read to `convert`, `RequestFraming::take` decides which of them go on,
 * and `convert` turns that step into GIO's result codes. A refusal is written straight to the
 * socket, past the library. `limitRequestHeads` builds the chain of streams, whose references keep
 * the limiter, its framing state and the connection alive until the wrapper goes.
 */
#include "HeadLimit.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace kv::test {
namespace {

/// The object GIO calls as the converter of the connection's input.
struct Limiter {
    // Must stay the first member: GObject, GConverter and Limiter pointers to the same object are
    // cast into one another.
    GObject parent;
    // Owned: a raw pointer because GObject allocates the memory and runs no C++ constructor or
    // destructor. `limitRequestHeads` creates it and `finalize` deletes it.
    RequestFraming* framing;
    // A reference of its own, dropped in `finalize`, so that `refuse` still has a socket to write
    // to.
    GSocketConnection* connection;
};
struct LimiterClass {
    GObjectClass parent;
};

/// The declared body length in a complete head; 0 without one (or an unreadable one: the
/// library refuses those itself before it reads a body).
std::uint64_t contentLength(std::string const& head) {
    std::size_t at = 0;
    // A header is looked for only after a line break, so the request line cannot match; the first
    // matching header decides.
    while ((at = head.find('\n', at)) != std::string::npos) {
        ++at;
        std::string_view const rest = std::string_view(head).substr(at);
        std::string_view const name = "content-length:";
        // The remaining text only gets shorter from line to line, so no later line can hold the
        // name either.
        if (rest.size() < name.size()) break;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(rest[i])) == name[i];
        if (!same) continue;
        std::uint64_t value = 0;
        for (char const c : rest.substr(name.size())) {
            if (c == ' ' || c == '\t') continue;
            if (c < '0' || c > '9') break;
            value = value * 10 + std::uint64_t(c - '0');
            // Stopping past 2^40 keeps the next multiplication by ten far inside 64 bits; the
            // large value reached so far is still returned.
            if (value > (std::uint64_t(1) << 40)) break;
        }
        return value;
    }
    return 0;
}

/// Writes the refusal and shuts the connection's sending side.
void refuse(GSocketConnection* connection, int status) {
    std::string const answer = "HTTP/1.1 " + std::to_string(status) +
                               (status == 414 ? " URI Too Long" : " Request Header Fields Too Large") +
                               "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nCache-Control: "
                               "no-store\r\nConnection: close\r\n\r\n";
    GOutputStream* const output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    // Blocks until the answer is written; an error is ignored, since the connection ends either
    // way.
    g_output_stream_write_all(output, answer.data(), answer.size(), nullptr, nullptr, nullptr);
    // Shuts sending but not receiving, because the rest of the refused head has still to be read.
    g_socket_shutdown(g_socket_connection_get_socket(connection), FALSE, TRUE, nullptr);
}

GConverterResult convert(GConverter* converter, void const* in, gsize inSize, void* out, gsize outSize,
                         GConverterFlags flags, gsize* read, gsize* written, GError** error) {
    auto& limiter = *reinterpret_cast<Limiter*>(converter);
    RequestFraming::Step const step =
        limiter.framing->take({static_cast<char const*>(in), inSize}, {static_cast<char*>(out), outSize},
                              (flags & G_CONVERTER_INPUT_AT_END) != 0);
    if (step.refusal != 0) refuse(limiter.connection, step.refusal);
    *read = step.taken;
    *written = step.given;
    // Comes before the empty input check: at the end of the input `inSize` may be 0, and that must
    // finish the stream rather than ask for more.
    if (step.ended) return G_CONVERTER_FINISHED;
    // Nothing in hand yet: GIO must read more before it calls again, or it calls at once
    // with the same empty input, for ever.
    if (inSize == 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "more of the request is needed");
        return G_CONVERTER_ERROR;
    }
    // Bytes in hand but none taken means the output had no room; this error makes GIO try again
    // with a larger buffer.
    if (step.taken == 0 && inSize > 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "no room for the request's bytes");
        return G_CONVERTER_ERROR;
    }
    return G_CONVERTER_CONVERTED;
}

// Starts again at the head of a first request, in the same allocation, so the pointer stays valid.
void reset(GConverter* converter) {
    auto& limiter = *reinterpret_cast<Limiter*>(converter);
    *limiter.framing = RequestFraming{};
}

void finalize(GObject* object) {
    auto& limiter = *reinterpret_cast<Limiter*>(object);
    delete limiter.framing;
    g_object_unref(limiter.connection);
    // The parent's finalize must run last, as it releases the object itself.
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

GType limiterType() {
    // Registered once per process, on first use: GObject refuses a second type of the same name.
    static GType const type = [] {
        GType const registered = g_type_register_static_simple(
            G_TYPE_OBJECT, "KvHeadLimit", sizeof(LimiterClass),
            [](gpointer typeClass, gpointer) { G_OBJECT_CLASS(typeClass)->finalize = finalize; },
            sizeof(Limiter), nullptr, GTypeFlags(0));
        GInterfaceInfo const converterInfo{[](gpointer iface, gpointer) {
                                               auto* converter = static_cast<GConverterIface*>(iface);
                                               converter->convert = convert;
                                               converter->reset = reset;
                                           },
                                           nullptr, nullptr};
        g_type_add_interface_static(registered, G_TYPE_CONVERTER, &converterInfo);
        return registered;
    }();
    return type;
}

}  // namespace

// Counts one byte of a head and returns false when that byte passes a limit, with the status left
// in `refusal`. The line limit is tested first, so a request line that breaks both gives 414.
bool RequestFraming::takeHeadByte(char c) {
    ++lineBytes;
    // One byte past the limit is enough to show that it was passed, so the string grows no
    // further.
    if (head.size() <= maxRequestHeadBytes) head.push_back(c);
    // The limits are tested on bytes other than '\n': a request line of 8192 bytes, a '\r'
    // included, passes with the '\n' after it, while a 8193rd byte of another kind is refused.
    if (c != '\n') {
        if (firstLine && lineBytes > maxRequestLineBytes)
            refusal = 414;
        else if (head.size() > maxRequestHeadBytes)
            refusal = 431;
        return refusal == 0;
    }
    // `lineBytes` already counts the '\n', so 1 is a bare line break and 2 with a '\r' before it
    // is "\r\n".
    bool const blank =
        lineBytes == 1 || (lineBytes == 2 && head.size() >= 2 && head[head.size() - 2] == '\r');
    lineBytes = 0;
    if (blank && !firstLine) {
        // The length must be read before the head is cleared. Without a body the next byte belongs
        // to the next request's head.
        bodyLeft = contentLength(head);
        part = bodyLeft > 0 ? Part::body : Part::head;
        head.clear();
        firstLine = true;
    } else if (blank) {
        head.clear();  // blank lines before a request line are skipped, as the library does
    } else {
        firstLine = false;
    }
    return true;
}

// Moves through head, body and the next head within one call, so several requests in one buffer
// are handled together. What is not taken must be offered again.
RequestFraming::Step RequestFraming::take(std::string_view in, std::span<char> out, bool atEnd) {
    Step step;
    while (step.taken < in.size() && part != Part::ended) {
        char const c = in[step.taken];
        // Tested before the output room, since dropped bytes need none. From here `lineBytes` only
        // tells an empty line (0) from one with content (1).
        if (part == Part::refused) {
            // The rest of the refused head: its first blank line ends it.
            ++step.taken;
            if (c == '\n') {
                if (lineBytes == 0) part = Part::ended;
                lineBytes = 0;
            } else if (c != '\r') {
                lineBytes = 1;
            }
            continue;
        }
        if (step.given == out.size()) break;
        if (part == Part::body) {
            // With 10 body bytes left, 4 in hand and room for 100, it copies 4. None of the three
            // can be 0 here, so the loop always advances.
            std::size_t const count = std::size_t(
                std::min<std::uint64_t>({bodyLeft, in.size() - step.taken, out.size() - step.given}));
            std::copy_n(in.data() + step.taken, count, out.data() + step.given);
            step.taken += count;
            step.given += count;
            bodyLeft -= count;
            if (bodyLeft == 0) part = Part::head;
            continue;
        }
        ++step.taken;
        // Head bytes pass on as they are checked, so the library has the start of a head that is
        // refused later; the byte that breaks the limit is not given.
        if (takeHeadByte(c)) {
            out[step.given++] = c;
            continue;
        }
        step.refusal = refusal;
        part = Part::refused;
        // The refused byte is not a '\n', so the line break after it must not count as the blank
        // line that ends the head.
        lineBytes = 1;
    }
    // An input that stops in the middle of a head or body ends the stream too, but not before its
    // last byte is taken.
    if (atEnd && step.taken == in.size()) part = Part::ended;
    step.ended = part == Part::ended;
    return step;
}

GIOStream* limitRequestHeads(GSocketConnection* connection) {
    auto* limiter = static_cast<Limiter*>(g_object_new(limiterType(), nullptr));
    // Both fields must be set before the stream can be read or the limiter released, as `convert`
    // and `finalize` use them unchecked.
    limiter->framing = new RequestFraming;
    limiter->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
    GInputStream* const input = g_converter_input_stream_new(
        g_io_stream_get_input_stream(G_IO_STREAM(connection)), G_CONVERTER(limiter));
    // The converter stream holds its own reference, so the limiter now lives as long as that
    // stream. The same handover follows for `input` and `plain`.
    g_object_unref(limiter);
    GIOStream* const plain =
        g_simple_io_stream_new(input, g_io_stream_get_output_stream(G_IO_STREAM(connection)));
    g_object_unref(input);
    // A socket connection again, so that closing it closes the socket.
    GSocketConnection* const wrapped =
        g_tcp_wrapper_connection_new(plain, g_socket_connection_get_socket(connection));
    g_object_unref(plain);
    return G_IO_STREAM(wrapped);
}

}  // namespace kv::test
