#pragma once

#include <gio/gio.h>

#include <string>

namespace kv::test {

/// A minimal HTTP listener on 127.0.0.1 and a free port, run by the GLib main loop: it
/// counts the connections it is offered and answers each with one canned HTML page.
class LoopbackListener {
public:
    explicit LoopbackListener(std::string page);
    ~LoopbackListener();
    LoopbackListener(LoopbackListener const&) = delete;
    LoopbackListener& operator=(LoopbackListener const&) = delete;

    /// "http://127.0.0.1:<port>/", or empty when the listener could not start.
    std::string const& address() const { return base; }
    int connections() const { return count; }

private:
    static gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

    GSocketService* service = nullptr;
    std::string base;
    std::string answer;
    int count = 0;
};

}  // namespace kv::test
