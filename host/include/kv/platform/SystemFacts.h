#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::platform {

/// What the log, the diagnostics report and feedback say about the machine.
struct SystemFacts {
    std::string os;              ///< "Linux 6.1", with a third number only when above 0
    std::string cpu;             ///< /proc/cpuinfo's "model name"; empty when unknown
    std::int32_t cores = 0;      ///< processors online
    std::uint64_t memoryMb = 0;  ///< physical memory in MiB, rounded down
};

/// The process's record, built on first use; any thread.
SystemFacts const& systemFacts();

namespace detail {

/// "Linux " and the major.minor (.patch when above 0) of a kernel release such as
/// "6.1.0-18-amd64"; missing numbers count as 0.
std::string osText(std::string_view kernelRelease);

}  // namespace detail
}  // namespace kv::platform
