#include "SoupLoopback.h"

#include <libsoup/soup.h>

#include "HeadLimit.h"

namespace kv::test {
namespace {

/// Holds `context` as the thread's default while it lives: the sources that GIO and
/// libsoup make then attach to it.
class ContextScope {
public:
    explicit ContextScope(GMainContext* context_) : context(context_) {
        g_main_context_push_thread_default(context);
    }
    ~ContextScope() { g_main_context_pop_thread_default(context); }
    ContextScope(ContextScope const&) = delete;
    ContextScope& operator=(ContextScope const&) = delete;

private:
    GMainContext* context;
};

struct Accepting {
    SoupServer* server;
    GTlsCertificate* certificate;
    std::atomic<std::size_t>* connections;
};

gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto const& accepting = *static_cast<Accepting const*>(data);
    ++*accepting.connections;
    GIOStream* stream = G_IO_STREAM(connection);
    if (accepting.certificate) {
        // The handshake happens with the first read; one that fails ends only this
        // connection.
        stream = G_IO_STREAM(g_tls_server_connection_new(stream, accepting.certificate, nullptr));
        if (stream == nullptr) return TRUE;
    } else {
        g_object_ref(stream);
    }
    GSocketAddress* const local = g_socket_connection_get_local_address(connection, nullptr);
    GSocketAddress* const remote = g_socket_connection_get_remote_address(connection, nullptr);
    soup_server_accept_iostream(accepting.server, stream, local, remote, nullptr);
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
    g_object_unref(stream);
    return TRUE;
}

/// A kept connection, handed to the server behind the request head limits.
gboolean incomingKept(GSocketService*, GSocketConnection* connection, GObject*, gpointer server) {
    GIOStream* const stream = limitRequestHeads(connection);
    GSocketAddress* const local = g_socket_connection_get_local_address(connection, nullptr);
    GSocketAddress* const remote = g_socket_connection_get_remote_address(connection, nullptr);
    soup_server_accept_iostream(static_cast<SoupServer*>(server), stream, local, remote, nullptr);
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
    g_object_unref(stream);
    return TRUE;
}

/// Adds a listener on 127.0.0.1:`port` (0: a free one) to `service`; the port it took,
/// or 0.
std::uint16_t listenOn(GSocketService* service, std::uint16_t port) {
    GInetAddress* const loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* const wanted = g_inet_socket_address_new(loopback, port);
    GSocketAddress* bound = nullptr;
    gboolean const added =
        g_socket_listener_add_address(G_SOCKET_LISTENER(service), wanted, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr);
    g_object_unref(wanted);
    g_object_unref(loopback);
    if (!added) return 0;
    auto const boundTo = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    return boundTo;
}

}  // namespace

SoupLoopback::SoupLoopback(std::uint16_t port, Connections accepting, std::string const& certificateAndKeyPem)
    : context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {
    ContextScope const scope(context);
    if (accepting == Connections::kept) {
        if (certificateAndKeyPem.empty()) listenKept(port);
        return;
    }
    if (!certificateAndKeyPem.empty()) {
        certificate = g_tls_certificate_new_from_pem(certificateAndKeyPem.c_str(),
                                                     gssize(certificateAndKeyPem.size()), nullptr);
        if (certificate == nullptr) return;
    }
    listenCounted(port);
}

void SoupLoopback::listenKept(std::uint16_t port) {
    // Accepted here rather than by the library, so that each request's head is measured
    // before the library reads it (see limitRequestHeads).
    service = g_socket_service_new();
    g_socket_service_stop(service);
    std::uint16_t const boundTo = listenOn(service, port);
    if (boundTo == 0) return;
    soup = soup_server_new(nullptr, nullptr);
    // The library keeps a connection open between requests only while it has a listener
    // of its own: it gets one on another free port of 127.0.0.1, which no one is told of.
    GInetAddress* const loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* const unused = g_inet_socket_address_new(loopback, 0);
    gboolean const listening = soup_server_listen(soup, unused, SoupServerListenOptions(0), nullptr);
    g_object_unref(unused);
    g_object_unref(loopback);
    if (!listening) return;
    g_signal_connect(service, "incoming", G_CALLBACK(incomingKept), soup);
    g_socket_service_start(service);
    boundPort = boundTo;
}

void SoupLoopback::listenCounted(std::uint16_t port) {
    // A new service accepts at once; it starts only once its handler is connected.
    service = g_socket_service_new();
    g_socket_service_stop(service);
    std::uint16_t const boundTo = listenOn(service, port);
    if (boundTo == 0) return;
    soup = soup_server_new(nullptr, nullptr);
    g_signal_connect_data(
        service, "incoming", G_CALLBACK(incoming), new Accepting{soup, certificate, &connections},
        [](gpointer data, GClosure*) { delete static_cast<Accepting*>(data); }, GConnectFlags(0));
    g_socket_service_start(service);
    boundPort = boundTo;
}

SoupLoopback::~SoupLoopback() {
    stop();
    if (certificate) g_object_unref(certificate);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

void SoupLoopback::serve(int timeoutMs) {
    ContextScope const scope(context);
    GSource* const timer = g_timeout_source_new(guint(timeoutMs < 0 ? 0 : timeoutMs));
    g_source_set_callback(
        timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
    // One blocking round wakes at the timer, for work, or when a signal arrives.
    g_main_context_iteration(context, TRUE);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_source_destroy(timer);
    g_source_unref(timer);
}

void SoupLoopback::startThread() {
    thread = std::thread([this] {
        ContextScope const scope(context);
        g_main_loop_run(loop);
    });
}

void SoupLoopback::stop() {
    if (stopped) return;
    stopped = true;
    if (thread.joinable()) {
        g_main_context_invoke(
            context,
            [](gpointer running) {
                g_main_loop_quit(static_cast<GMainLoop*>(running));
                return G_SOURCE_REMOVE;
            },
            loop);
        thread.join();
    }
    ContextScope const scope(context);
    if (service) {
        g_socket_service_stop(service);
        g_socket_listener_close(G_SOCKET_LISTENER(service));
        g_object_unref(service);
        service = nullptr;
    }
    if (soup) {
        soup_server_disconnect(soup);
        g_object_unref(soup);
        soup = nullptr;
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
}

}  // namespace kv::test
