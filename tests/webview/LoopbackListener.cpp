/*
 * Serves one fixed page to whoever connects, using a GLib socket service. The constructor prepares
 * the complete response, binds a port, records the address and only then starts accepting; from
 * there on incoming() runs from the main loop, so no client is answered unless that loop is
 * running. The service holds a plain pointer to the listener, which the destructor has to detach.
 */
#include "LoopbackListener.h"

namespace kv::test {

LoopbackListener::LoopbackListener(std::string page) {
    answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
             "\r\nConnection: close\r\n\r\n" + page;
    service = g_socket_service_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free one; the number it chose is read back from the bound
    // address.
    GSocketAddress* wanted = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    gboolean const added =
        g_socket_listener_add_address(G_SOCKET_LISTENER(service), wanted, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr);
    g_object_unref(wanted);
    g_object_unref(loopback);
    // The address stays empty, which is how a caller learns of the failure.
    if (!added) return;
    guint16 const port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    base = "http://127.0.0.1:" + std::to_string(port) + "/";
    g_signal_connect(service, "incoming", G_CALLBACK(incoming), this);
    g_socket_service_start(service);
}

LoopbackListener::~LoopbackListener() {
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_signal_handlers_disconnect_by_data(service, this);
    g_object_unref(service);
}

gboolean LoopbackListener::incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
    auto& listener = *static_cast<LoopbackListener*>(self);
    ++listener.count;
    // The request line is all a client needs to have sent; then the canned page.
    char request[4096];
    g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(connection)), request, sizeof request,
                        nullptr, nullptr);
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), listener.answer.data(),
                              listener.answer.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    // TRUE tells GLib that the connection has been dealt with, so no further handler is called for
    // it.
    return TRUE;
}

}  // namespace kv::test
