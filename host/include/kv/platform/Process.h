#pragma once

#include <filesystem>
#include <string>
#include <vector>

/// Starting other programs, and probing a local port. Any thread.
namespace kv::platform {

/// Starts `program` (used as given: no search along PATH) with its standard input, output
/// and error on /dev/null, in a process group of its own; nobody waits for it. True when
/// it started.
[[nodiscard]] bool startDetached(std::filesystem::path const& program,
                                 std::vector<std::string> const& arguments);

/// Starts `program` as startDetached does, but in the caller's process group, and waits
/// for it: its exit status (0..255), or -1 when it could not start, the wait failed or a
/// signal ended it.
int run(std::filesystem::path const& program, std::vector<std::string> const& arguments);

/// Whether 127.0.0.1 accepts a TCP connection on `port` within `timeoutMs` milliseconds.
bool localPortOpen(int port, int timeoutMs);

namespace detail {

/// The shared start: the child's process id, or -1.
int spawn(std::filesystem::path const& program, std::vector<std::string> const& arguments, bool detached);

}  // namespace detail
}  // namespace kv::platform
