/*
 * Answers a browser's requests through libsoup's signals: a message is hooked when it starts,
 * judged once its headers are in, and given to the handler once its body is complete. An answer
 * that names a stream leaves its message open and listed in `streams`, where send appends events
 * until the message's "finished" signal takes it off the list. The callbacks and send share that
 * list without a lock, so they must stay on one thread.
 */
#include "LoopbackHttpServer.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <utility>

#include "SoupLoopback.h"

namespace kv::pageserver {
namespace {

// Built anew from the message on each call, so the check at the headers and the later handler call
// judge the same fields. A header sent twice gives two entries, which leaves the decision on
// duplicates to readRequestHead. The lambda is passed as a plain C callback and can't capture, so
// the list travels through the user pointer.
RequestHead headOf(SoupServerMessage* message) {
    std::vector<HeaderField> headers;
    soup_message_headers_foreach(
        soup_server_message_get_request_headers(message),
        [](char const* name, char const* value, gpointer into) {
            static_cast<std::vector<HeaderField>*>(into)->push_back({name, value});
        },
        &headers);
    GUri* const target = soup_server_message_get_uri(message);
    // Null when the address has no "?", and a string must not be built from null.
    char const* const query = g_uri_get_query(target);
    return readRequestHead(soup_server_message_get_method(message), g_uri_get_path(target),
                           query ? query : "", headers);
}

/// The answer's fixed headers, and the handler's own lines ("Name: value\r\n" each).
void addHeaders(SoupServerMessage* message, std::string const& type, std::string_view lines) {
    SoupMessageHeaders* const headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    // Appended, not replaced, so that several lines of one name, such as two "Set-Cookie", all
    // reach the browser.
    for (HeaderField const& field : headerFields(lines))
        soup_message_headers_append(headers, field.name.c_str(), field.value.c_str());
}

/// Answers `status` with an empty body and closes the connection, without reading the
/// body the head announced: the library would wait for all of it first, so the
/// connection is taken from it and the answer written here (a few bytes into an empty
/// socket buffer).
void refuse(SoupServerMessage* message, int status) {
    // Stealing hands over the reference to the stream, so it is closed and released here on the
    // way out.
    GIOStream* const connection = soup_server_message_steal_connection(message);
    if (connection == nullptr) return;
    // For 403 the first line is "HTTP/1.1 403 Forbidden". The zero length tells the client that
    // the answer is complete without a body.
    std::string const answer = "HTTP/1.1 " + std::to_string(status) + " " +
                               soup_status_get_phrase(guint(status)) +
                               "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nCache-Control: no-store"
                               "\r\nConnection: close\r\n\r\n";
    g_output_stream_write_all(g_io_stream_get_output_stream(connection), answer.data(), answer.size(),
                              nullptr, nullptr, nullptr);
    g_io_stream_close(connection, nullptr, nullptr);
    g_object_unref(connection);
}

}  // namespace

/// The library's callbacks, on the thread that calls serve.
struct LoopbackHttpServer::Callbacks {
    static void started(SoupServer*, SoupServerMessage* message, gpointer self) {
        // Connected to each message, not once to the server: a kept connection carries many
        // requests, and each must pass the check on its own.
        g_signal_connect(message, "got-headers", G_CALLBACK(&Callbacks::gotHeaders), self);
    }

    static void gotHeaders(SoupServerMessage* message, gpointer self) {
        auto& server = *static_cast<LoopbackHttpServer*>(self);
        RequestHead const head = headOf(message);
        // A malformed head is answered first, so `admit` never sees one. Either refusal takes the
        // connection away from the library, and `handle` doesn't run for that message.
        if (head.status == RequestHead::Status::bad)
            refuse(message, 400);
        else if (server.admit && !server.admit(head))
            refuse(message, 403);
    }

    static void handle(SoupServer*, SoupServerMessage* message, char const*, GHashTable*, gpointer self) {
        auto& server = *static_cast<LoopbackHttpServer*>(self);
        RequestHead const head = headOf(message);
        GBytes* const bytes = soup_message_body_flatten(soup_server_message_get_request_body(message));
        gsize size = 0;
        auto const* const data = static_cast<char const*>(g_bytes_get_data(bytes, &size));
        // Copied before the bytes are released. An empty body may give a null pointer, hence the
        // "" beside a size of 0.
        std::string const body(data ? data : "", size);
        g_bytes_unref(bytes);

        HttpAnswer const reply = server.handler(head, body);
        if (!reply.stream.empty()) {
            // No length: the stream's body ends only when the connection does. Written
            // events are not kept.
            soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
            addHeaders(message, "text/event-stream", {});
            soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                              SOUP_ENCODING_EOF);
            soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
            // The message is held without a reference of its own; the "finished" callback
            // connected next removes the entry before the pointer can go stale.
            server.streams.push_back({reply.stream, message});
            g_signal_connect(message, "finished", G_CALLBACK(&Callbacks::streamEnded), self);
            return;
        }
        soup_server_message_set_status(message, guint(reply.status), nullptr);
        addHeaders(message, reply.type, reply.headers);
        // The library writes the body after this function has returned and `reply` is gone, so it
        // needs its own copy.
        soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                                 reply.body.data(), reply.body.size());
    }

    static void streamEnded(SoupServerMessage* message, gpointer self) {
        auto& server = *static_cast<LoopbackHttpServer*>(self);
        // Matched by message, not by page: when a page has opened a second stream, the end of the
        // first leaves the second listed.
        std::erase_if(server.streams, [&](Stream const& stream) { return stream.message == message; });
    }
};

LoopbackHttpServer::LoopbackHttpServer(std::uint16_t port, Handler handler_, Admit admit_)
    : handler(std::move(handler_)),
      admit(std::move(admit_)),
      http(std::make_unique<kv::test::SoupLoopback>(port, kv::test::SoupLoopback::Connections::kept)) {
    // Without a listening socket there is nothing to connect to, and ok() reports it.
    if (!http->ok()) return;
    g_signal_connect(http->server(), "request-started", G_CALLBACK(&Callbacks::started), this);
    // The null path makes this the handler for every path. The callbacks keep a bare `this`, so
    // the object must stay where it was built.
    soup_server_add_handler(http->server(), nullptr, &Callbacks::handle, this, nullptr);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    http.reset();
}

bool LoopbackHttpServer::ok() const {
    return http->ok();
}

std::uint16_t LoopbackHttpServer::port() const {
    return http->port();
}

void LoopbackHttpServer::serve(int timeoutMs) {
    http->serve(timeoutMs);
}

void LoopbackHttpServer::send(std::string_view page, std::string_view data) {
    // The empty line ends the event: {"id":7} is sent as `data: {"id":7}` and two line ends.
    // `data` must not contain a line break itself, since the text after it would no longer belong
    // to the "data:" field.
    std::string const event = std::string("data: ").append(data) + "\n\n";
    for (Stream const& stream : streams) {
        if (!page.empty() && stream.page != page) continue;
        soup_message_body_append(soup_server_message_get_response_body(stream.message), SOUP_MEMORY_COPY,
                                 event.data(), event.size());
        // A message that has written all its body so far sleeps until it is woken; without this
        // the appended event would stay unsent.
        soup_server_message_unpause(stream.message);
    }
}

}  // namespace kv::pageserver
