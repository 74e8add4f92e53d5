// A plain data race inside a GLib idle callback, for the ThreadSanitizer run's test of
// its own suppressions: those that quiet GLib's internals must still report a race in
// a callback of ours that the main loop runs.

#include <glib.h>

#include <thread>

namespace {

int shared = 0;  // written by two threads with nothing ordering the writes
GMainLoop* loop = nullptr;

gboolean writeInIdle(gpointer) {
    shared = 2;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    loop = g_main_loop_new(nullptr, FALSE);
    std::thread writer([] { shared = 1; });
    g_idle_add(&writeInIdle, nullptr);
    g_main_loop_run(loop);
    writer.join();
    g_main_loop_unref(loop);
    return shared == 0 ? 1 : 0;
}
