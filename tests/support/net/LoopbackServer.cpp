/*
 * Answers HTTP or HTTPS requests on the loopback address with canned answers and records what
 * arrived. The handler on the server thread copies the request, looks up its answer and either
 * fills in libsoup's response or takes the connection over and hands it to a writer thread. One
 * mutex guards the answers, the record, the writer list and the stop flag; its condition variable
 * wakes both callers waiting for requests and writers pausing between pieces. Stopping sets the
 * flag first, then cancels blocked writes, ends the server thread and joins the writers last,
 * since they use this object.
 */
#include "LoopbackServer.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "SoupLoopback.h"

namespace kv::test {
namespace {

bool sameNoCase(std::string_view a, std::string_view b) {
    // Comparing the sizes first keeps the comparison inside both views, which need not end in a
    // null, and stops "Content" from matching "Content-Type".
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexOf(std::size_t value) {
    // Chunk sizes are written in hexadecimal without a prefix: 26 becomes "1a".
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

/// Whether the answer asks for bytes the HTTP library would never send on its own.
bool misbehaves(CannedAnswer const& answer) {
    // A declared length counts once it is set, even if it equals the body's size. A pause alone
    // does not count: without a piece size the body goes out in one piece and there is nothing to
    // pause between.
    return answer.chunked || answer.declaredLength || answer.pieceBytes > 0;
}

}  // namespace

/// The HTTP server on its thread, and what ends the raw writers' waits.
struct LoopbackServer::Running {
    SoupLoopback http;
    GCancellable* cancel = g_cancellable_new();

    explicit Running(std::string const& certificateAndKeyPem)
        : http(0, SoupLoopback::Connections::counted, certificateAndKeyPem) {}
    ~Running() { g_object_unref(cancel); }
    Running(Running const&) = delete;
    Running& operator=(Running const&) = delete;

    /// Server thread: records the request and answers it.
    static void handle(SoupServer*, SoupServerMessage* message, char const* path, GHashTable*,
                       gpointer self) {
        auto& owner = *static_cast<LoopbackServer*>(self);
        RecordedRequest request;
        request.method = soup_server_message_get_method(message);
        request.target = path;
        // The query becomes part of the key for the lookup, so "/a" and "/a?b=1" can have
        // different answers.
        if (char const* const query = g_uri_get_query(soup_server_message_get_uri(message)))
            request.target += std::string("?") + query;
        soup_message_headers_foreach(
            soup_server_message_get_request_headers(message),
            [](char const* name, char const* value, gpointer into) {
                static_cast<RecordedRequest*>(into)->headers.emplace_back(name, value);
            },
            &request);
        GBytes* const body = soup_message_body_flatten(soup_server_message_get_request_body(message));
        gsize size = 0;
        // An empty body can come back as a null pointer, for which the empty literal below stands
        // in.
        auto const* const bytes = static_cast<char const*>(g_bytes_get_data(body, &size));
        request.body.assign(bytes ? bytes : "", size);
        g_bytes_unref(body);

        CannedAnswer const answer = owner.answerFor(std::move(request));
        if (misbehaves(answer)) {
            // From here libsoup sends nothing on this connection, and the reference is ours: the
            // writer drops it when done, or the branch below does when the server is stopping.
            GIOStream* const connection = soup_server_message_steal_connection(message);
            std::lock_guard const lock(owner.mutex);
            if (owner.stopping) {
                g_object_unref(connection);
                return;
            }
            // The writer outlives this handler, so it gets its own copy of the answer. The list is
            // changed under the mutex held above.
            owner.writers.emplace_back([&owner, connection, answer] { owner.writeRaw(connection, answer); });
            return;
        }
        soup_server_message_set_status(message, guint(answer.status), nullptr);
        SoupMessageHeaders* const headers = soup_server_message_get_response_headers(message);
        for (auto const& [name, value] : answer.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Replacing rather than appending overrides a Connection header among the canned ones.
        soup_message_headers_replace(headers, "Connection", "close");
        // The answer's own headers carry its type; the library adds the length.
        soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                                 answer.body.data(), answer.body.size());
    }
};

CannedAnswer CannedAnswer::redirect(std::string location, int status) {
    CannedAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
}

CannedAnswer CannedAnswer::text(std::string body, int status) {
    CannedAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", "text/plain");
    answer.body = std::move(body);
    return answer;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // When a header was sent more than once, the first value is returned.
    for (auto const& [key, value] : headers)
        if (sameNoCase(key, name)) return value;
    return std::nullopt;
}

LoopbackServer::LoopbackServer() {
    start(nullptr);
}

LoopbackServer::LoopbackServer(ServerIdentity const& identity) : secure(true) {
    start(&identity);
}

void LoopbackServer::start(ServerIdentity const* identity) {
    running = std::make_unique<Running>(identity ? identity->certificatePem + "\n" + identity->keyPem : "");
    if (!running->http.ok()) throw std::runtime_error("the loopback test server could not listen");
    boundPort = running->http.port();
    // A null path registers the handler for all paths. It is added before the thread starts, so
    // that the first request already finds it.
    soup_server_add_handler(running->http.server(), nullptr, &Running::handle, this, nullptr);
    running->http.startThread();
}

LoopbackServer::~LoopbackServer() {
    stop();
}

std::string LoopbackServer::origin() const {
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(boundPort);
}

void LoopbackServer::answer(std::string target, CannedAnswer answer) {
    std::lock_guard const lock(mutex);
    // A second answer for the same target replaces the first; a request already looked up keeps
    // its own copy.
    answers[std::move(target)] = std::move(answer);
}

void LoopbackServer::answerOthers(CannedAnswer answer) {
    std::lock_guard const lock(mutex);
    otherwise = std::move(answer);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard const lock(mutex);
    return recorded;
}

std::size_t LoopbackServer::connectionCount() const {
    return running->http.connectionCount();
}

bool LoopbackServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    // Returns at once when enough requests are already recorded. A stop wakes this wait but does
    // not satisfy it, so it then runs on to its limit.
    return changed.wait_for(lock, limit, [&] { return recorded.size() >= count; });
}

void LoopbackServer::stop() {
    {
        std::lock_guard const lock(mutex);
        // A repeated call, such as the destructor's after an explicit stop, must not join the
        // writers twice.
        if (stopping) return;
        stopping = true;
    }
    changed.notify_all();
    // Wakes every raw writer blocked in a write; the pauses end on `stopping`.
    g_cancellable_cancel(running->cancel);
    running->http.stop();
    // The server thread has ended: no writer is added any more.
    for (auto& writer : writers) writer.join();
}

// Prefers the target's own answer, then the one for all others, then a 404. The answer is returned
// as a copy, so it can be used without the lock.
CannedAnswer LoopbackServer::answerFor(RecordedRequest request) {
    std::unique_lock lock(mutex);
    auto const found = answers.find(request.target);
    CannedAnswer answer = found != answers.end() ? found->second
                          : otherwise            ? *otherwise
                                                 : CannedAnswer::text("not found", 404);
    // Recording comes before the answer is sent, so a client that has its answer finds its request
    // in the record.
    recorded.push_back(std::move(request));
    lock.unlock();
    changed.notify_all();
    return answer;
}

// Runs on a writer thread and owns the connection's reference. The first failed or cancelled write
// ends the sending, but the connection is still closed and released.
void LoopbackServer::writeRaw(void* connection, CannedAnswer const& answer) {
    auto* const stream = static_cast<GIOStream*>(connection);
    GOutputStream* const output = g_io_stream_get_output_stream(stream);
    auto const writeAll = [&](std::string_view bytes) {
        return g_output_stream_write_all(output, bytes.data(), bytes.size(), nullptr, running->cancel,
                                         nullptr) != FALSE;
    };
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                       soup_status_get_phrase(guint(answer.status)) + "\r\n";
    for (auto const& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    // A chunked answer carries no length, so a declared one is ignored. Otherwise the claim goes
    // out unchecked: a 5-byte body declared as 10 is sent as 5 bytes, then the connection closes.
    if (answer.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head +=
            "Content-Length: " + std::to_string(answer.declaredLength.value_or(answer.body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    bool sent = writeAll(head);
    std::string_view body = answer.body;
    std::size_t const pieceBytes =
        answer.pieceBytes > 0 ? answer.pieceBytes : std::max<std::size_t>(body.size(), 1);
    // A 10-byte body in pieces of 4 goes out as 4, 4 and 2 bytes, with a pause before the second
    // and the third. An empty body skips the loop.
    for (bool first = true; sent && !body.empty(); first = false) {
        if (!first && answer.pause.count() > 0 && !pauseFor(answer.pause)) {
            sent = false;
            break;
        }
        std::string_view const piece = body.substr(0, pieceBytes);
        body.remove_prefix(piece.size());
        // A chunk is its size in hexadecimal, a line break, the bytes and another line break.
        sent = answer.chunked ? writeAll(hexOf(piece.size()) + "\r\n" + std::string(piece) + "\r\n")
                              : writeAll(piece);
    }
    // The zero-sized chunk marks the end of the body; after a failed write it is left out, so the
    // body does not look complete.
    if (sent && answer.chunked) sent = writeAll("0\r\n\r\n");
    // A close after a cancelled write must not wait on the cancelled stream.
    g_io_stream_close(stream, sent ? nullptr : running->cancel, nullptr);
    g_object_unref(stream);
}

// Returns true after the full pause and false as soon as the server stops. Arriving requests wake
// the same condition variable, but the predicate sends the wait back for the time that remains.
bool LoopbackServer::pauseFor(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, pause, [&] { return stopping; });
}

}  // namespace kv::test
