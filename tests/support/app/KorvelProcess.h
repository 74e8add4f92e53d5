#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

/// One run of a korvel program (the built one, or an installed one) with the given
/// arguments, in the environment of the test process plus `environment` ("NAME=value"), its
/// standard error going to a file. Stopped by its process id (SIGKILL) when the object ends
/// while it still runs.
class KorvelProcess {
public:
    KorvelProcess(std::filesystem::path const& program, std::vector<std::string> const& arguments,
                  std::vector<std::string> const& environment, std::filesystem::path const& errors);
    ~KorvelProcess();
    KorvelProcess(KorvelProcess const&) = delete;
    KorvelProcess& operator=(KorvelProcess const&) = delete;

    bool started() const { return pid > 0; }
    pid_t id() const { return pid; }
    /// Sends a signal to the program.
    void signal(int number) const;
    /// The exit status once it ended within `limit`; nothing when it still runs (or was
    /// killed by a signal: then -signal).
    std::optional<int> wait(std::chrono::seconds limit);

private:
    pid_t pid = -1;
    std::optional<int> status;
};

/// The leak checker's suppressions for the desktop libraries' process-long caches, written
/// to `file`; LSAN_OPTIONS naming it, for the program built with the sanitizers.
std::string desktopLeakOptions(std::filesystem::path const& file);

}  // namespace kv::test
