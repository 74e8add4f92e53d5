#include "kv/app/AlsaMessages.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace kv::app {
namespace {

/// The pipe's write end while an AlsaMessages lives, else -1 (messages are then dropped).
/// The pipe itself is made once and never closed: a thread of ALSA's may still hold the
/// number it loaded, and must never write into a file that reused it.
std::atomic<int> writeEnd{-1};

struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() {
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) ends[0] = ends[1] = -1;
    }
};

Pipe const& thePipe() {
    static Pipe const made;
    return made;
}

/// Longer lines are cut: one write of at most PIPE_BUF bytes never interleaves with another.
constexpr std::size_t longestLine = 480;

void toPipe(char const* file, int line, char const* function, int error, char const* format, ...) {
    int const fd = writeEnd.load(std::memory_order_acquire);
    if (fd < 0) return;
    (void)file;
    (void)line;
    char text[longestLine + 2];
    int used = std::snprintf(text, sizeof text, "%s: ", function != nullptr ? function : "alsa");
    if (used < 0) return;
    va_list arguments;
    va_start(arguments, format);
    int const written = std::vsnprintf(text + used, sizeof text - static_cast<std::size_t>(used), format, arguments);
    va_end(arguments);
    if (written > 0) used += written;
    if (error != 0 && static_cast<std::size_t>(used) < longestLine)
        used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), ": %s", snd_strerror(error));
    std::size_t length = std::min(static_cast<std::size_t>(used), longestLine);
    text[length++] = '\n';
    (void)!::write(fd, text, length);
}

gboolean readable(gint, GIOCondition, gpointer self) {
    static_cast<AlsaMessages*>(self)->drain();
    return G_SOURCE_CONTINUE;
}

}  // namespace

AlsaMessages::AlsaMessages(std::shared_ptr<diag::Logger> logger) : log(std::move(logger)) {
    Pipe const& pipe = thePipe();
    if (pipe.ends[0] < 0) return;
    readEnd = pipe.ends[0];
    writeEnd.store(pipe.ends[1], std::memory_order_release);
    watch = g_unix_fd_add(readEnd, G_IO_IN, readable, this);
    snd_lib_error_set_handler(&toPipe);
}

AlsaMessages::~AlsaMessages() {
    if (readEnd < 0) return;
    snd_lib_error_set_handler(nullptr);
    writeEnd.store(-1, std::memory_order_release);
    drain();
    if (watch != 0) g_source_remove(watch);
}

void AlsaMessages::drain() {
    char chunk[4096];
    std::string pending;
    while (true) {
        ssize_t const got = ::read(readEnd, chunk, sizeof chunk);
        if (got <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
    }
    std::string_view rest = pending;
    while (!rest.empty()) {
        std::size_t const end = rest.find('\n');
        std::string_view const line = rest.substr(0, end);
        if (log && !line.empty()) log->log(diag::Level::debug, "alsa", line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace kv::app
