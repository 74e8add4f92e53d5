/*
 * Starts an X server as a child process and learns its display number through a pipe. The
 * constructor finds the program, spawns it with the pipe's write end, then blocks until a full
 * line or the end of the pipe arrives. Each early return leaves `name` empty and a reason in
 * `problem`. The destructor ends the child if one was started, even one that never gave a number.
 */
#include "PrivateXvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

extern char** environ;

namespace kv::test {
namespace {

// Takes the first executable match in PATH order; an unset PATH or no match gives an empty string.
std::string onPath(std::string const& program) {
    char const* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::filesystem::path const candidate = std::filesystem::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

/// The file number the server writes its display number to.
constexpr int displayFd = 9;

}  // namespace

PrivateXvfb::PrivateXvfb(std::string const& screen) {
    std::string const program = onPath("Xvfb");
    if (program.empty()) {
        problem = "Xvfb is not on PATH (package xvfb)";
        return;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        problem = "no pipe for Xvfb";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy made by dup2 does not inherit that flag, so
    // it stays open in the server.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], displayFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -displayfd: the server takes the first free display number and writes it when it
    // accepts connections, so no number is guessed and nothing is polled.
    std::vector<std::string> arguments{
        program, "-displayfd", std::to_string(displayFd), "-nolisten", "tcp", "-screen", "0", screen};
    std::vector<char*> vector;
    for (std::string& argument : arguments) vector.push_back(argument.data());
    vector.push_back(nullptr);
    pid_t child = -1;
    int const failure = posix_spawn(&child, program.c_str(), &actions, nullptr, vector.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (failure != 0) {
        ::close(pipeFds[0]);
        problem = "Xvfb did not start";
        return;
    }
    // Stored before the read, so that the destructor also stops a server that gives no number.
    server = child;
    std::string number;
    char c = 0;
    while (true) {
        ssize_t const got = ::read(pipeFds[0], &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // A server that dies early ends the loop here: with the parent's write end closed, read
        // returns 0 instead of blocking.
        if (got <= 0 || c == '\n') break;
        number += c;
    }
    ::close(pipeFds[0]);
    if (number.empty()) {
        problem = "Xvfb ended before it gave its display";
        return;
    }
    name = ":" + number;
}

PrivateXvfb::~PrivateXvfb() {
    if (server <= 0) return;
    ::kill(server, SIGTERM);
    int status = 0;
    while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace kv::test
