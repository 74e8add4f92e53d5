/*
 * Runs a program as a child process, with an environment merged from the test's own and the given
 * one, and keeps its process id and how it ended. Signalling, waiting and destruction look at both
 * first: once a wait has reaped the child, its id may belong to another process and must not be
 * signalled. A separate function writes a suppression file and returns the environment entry that
 * names it.
 */
#include "KorvelProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace kv::test {

KorvelProcess::KorvelProcess(std::filesystem::path const& program, std::vector<std::string> const& arguments,
                             std::vector<std::string> const& environment,
                             std::filesystem::path const& errors) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of words, which must stay unchanged until the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string const variable = *entry;
        std::string const name = variable.substr(0, variable.find('='));
        bool replaced = false;
        // A given entry displaces the inherited one of the same name: with LANG=C given, the
        // test's own LANG is left out, so the child does not get two.
        for (std::string const& given : environment)
            replaced = replaced || given.substr(0, given.find('=')) == name;
        if (!replaced) variables.push_back(variable);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The call returns an error number and may leave pid undefined on failure; -1 makes every
    // later method treat the child as not started.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

KorvelProcess::~KorvelProcess() {
    if (pid <= 0 || status) return;
    ::kill(pid, SIGKILL);
    int ignored = 0;
    // The killed child stays a zombie until it is reaped, so a wait interrupted by a signal is
    // repeated.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

void KorvelProcess::signal(int number) const {
    if (pid > 0 && !status) ::kill(pid, number);
}

std::optional<int> KorvelProcess::wait(std::chrono::seconds limit) {
    if (pid <= 0 || status) return status;
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int raw = 0;
        pid_t const ended = ::waitpid(pid, &raw, WNOHANG);
        if (ended == pid) {
            // The sign tells the two endings apart: exit code 3 gives 3, death by SIGKILL gives
            // -9.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            return status;
        }
        // waitpid has no time limit, hence the polling; an end is noticed up to about 50 ms late,
        // and a limit of zero returns without looking.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::string desktopLeakOptions(std::filesystem::path const& file) {
    std::ofstream out(file);
    for (char const* library :
         {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
          "libsoup-3.0.so", "libfontconfig.so", "libcairo.so", "libpango", "libEGL", "libglib-2.0.so",
          "libgobject-2.0.so", "libgio-2.0.so", "libjack.so", "librtaudio.so", "libasound.so", "libpulse"})
        out << "leak:" << library << "\n";
    return "LSAN_OPTIONS=print_suppressions=0:suppressions=" + file.string();
}

}  // namespace kv::test
