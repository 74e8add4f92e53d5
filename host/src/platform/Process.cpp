/*
 * Starts other programs, either left to run or waited for, and probes whether something listens on
 * a local TCP port. Both ways of starting go through one spawn helper, which returns the child's
 * process id or -1; only the waiting one collects an exit status.
 */
#include "kv/platform/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern char** environ;

namespace kv::platform {
namespace detail {

// The argument array holds bare pointers into the path copy and the caller's strings, so both must
// stay alive until posix_spawn returns. The two extra slots are for the program name in front and
// the closing null.
int spawn(std::filesystem::path const& program, std::vector<std::string> const& arguments, bool detached) {
    std::string const path = program.string();
    std::vector<char*> vector;
    vector.reserve(arguments.size() + 2);
    vector.push_back(const_cast<char*>(path.c_str()));
    for (std::string const& argument : arguments) vector.push_back(const_cast<char*>(argument.c_str()));
    vector.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // The child reads end of file and its output is dropped. A failed step leaves this false,
    // which skips the spawn but still reaches the clean-up below.
    bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    // A detached child (the update script) must outlive the app and not get the signals
    // sent to the app's group, such as a terminal's interrupt.
    if (ready && detached)
        ready = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0 &&
                posix_spawnattr_setpgroup(&attributes, 0) == 0;
    pid_t child = -1;
    // posix_spawn, not posix_spawnp: the program is used as given, never searched for.
    if (ready && posix_spawn(&child, path.c_str(), &actions, &attributes, vector.data(), environ) != 0)
        child = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

}  // namespace detail

// True means that the child was started; how it ends is not reported here.
bool startDetached(std::filesystem::path const& program, std::vector<std::string> const& arguments) {
    return detail::spawn(program, arguments, true) > 0;
}

int run(std::filesystem::path const& program, std::vector<std::string> const& arguments) {
    pid_t const child = detail::spawn(program, arguments, false);
    if (child <= 0) return -1;
    int status = 0;
    // A signal handler can interrupt the wait, which then has to be taken up again, or a child
    // still running would be reported as failed.
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // An exit code lies in 0 to 255, so -1 stays distinct: the child was ended by a signal, or
    // could not be started or waited for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool localPortOpen(int port, int timeoutMs) {
    // Non-blocking, so that connect returns at once and the poll below bounds the wait by
    // timeoutMs.
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    if (!open && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready = 0;
        do ready = ::poll(&waiting, 1, timeoutMs);
        while (ready < 0 && errno == EINTR);
        int failure = 0;
        socklen_t size = sizeof failure;
        // A refused connection also wakes the poll, so readiness alone proves nothing; the
        // socket's pending error must be zero. A time-out leaves ready at 0 and counts as closed.
        open = ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
    }
    ::close(fd);
    return open;
}

}  // namespace kv::platform
