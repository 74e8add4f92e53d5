/*
 * Checks how kv::platform starts programs and probes a local port, using real child processes and
 * a real socket. run waits for the child and returns its exit status, or -1 if it did not start or
 * was killed; startDetached tells only whether the start worked. detail::spawn returns the child's
 * process id, which lets a test inspect the child and then reap it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TempFolder.h"
#include "kv/platform/Process.h"

namespace {

using kv::platform::run;

TEST(Process, RunGivesTheExitStatus) {
    struct Case {
        char const* script;
        int status;
    };
    // `$$` is the shell's own process id, so the last script kills itself and leaves no exit
    // status. Exit statuses end at 255, so -1 cannot be mistaken for one.
    for (Case const& c :
         {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255}, Case{"kill -9 $$", -1}}) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run("/bin/sh", {"-c", c.script}), c.status);
    }
}

TEST(Process, ArgumentsArriveInOrder) {
    // After `-c script` the shell takes the next argument as $0, so "a" is $0, "b c" is $1 and $#
    // is 1. A split at the space would make it 2.
    EXPECT_EQ(run("/bin/sh", {"-c", "[ \"$0\" = a ] && [ \"$1\" = 'b c' ] && [ $# = 1 ]", "a", "b c"}), 0);
}

TEST(Process, ChildStdioIsDevNull) {
    // `$$` still names the outer shell inside the command substitution, whose own output is a
    // pipe.
    char const* script =
        "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done";
    EXPECT_EQ(run("/bin/sh", {"-c", script}), 0);
}

TEST(Process, ProgramsAreNotSearchedAlongPath) {
    // "sh" lies on PATH but not in the working folder: used as given, it does not start.
    kv::test::TempFolder temp;
    std::filesystem::path const before = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back before any expectation is
    // checked.
    std::filesystem::current_path(temp.path());
    int const status = run("sh", {"-c", "exit 0"});
    bool const started = kv::platform::startDetached("sh", {"-c", "exit 0"});
    std::filesystem::current_path(before);
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(started);
    EXPECT_EQ(run("/no/such/program", {}), -1);
    EXPECT_FALSE(kv::platform::startDetached("/no/such/program", {}));
}

TEST(Process, DetachedChildHasItsOwnProcessGroup) {
    for (bool const detached : {true, false}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        // The child sleeps, so its group can be read before it is killed.
        int const child = kv::platform::detail::spawn("/bin/sleep", {"30"}, detached);
        ASSERT_GT(child, 0);
        pid_t const group = ::getpgid(child);
        ::kill(child, SIGKILL);
        // Reaps the killed child, which would otherwise stay behind as a zombie.
        int status = 0;
        ::waitpid(child, &status, 0);
        if (detached)
            EXPECT_EQ(group, child);
        else
            EXPECT_EQ(group, ::getpgrp());
    }
    EXPECT_TRUE(kv::platform::startDetached("/bin/true", {}));
}

TEST(Process, LocalPortOpenSeesAListener) {
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one; getsockname then tells which.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int const port = ntohs(address.sin_port);
    EXPECT_TRUE(kv::platform::localPortOpen(port, 1000));
    ::close(listener);
    EXPECT_FALSE(kv::platform::localPortOpen(port, 1000));
}

}  // namespace
