/*
 * Collects the operating system, processor, core count and memory of a Linux machine, once per
 * process. The first request runs the gathering and later ones get the same object, so a change
 * while the program runs is not seen. No failure is reported to the caller; a query that fails
 * leaves a fallback value in its field.
 */
#include "kv/platform/SystemFacts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

namespace kv::platform {
namespace detail {

// "6.1.0-18-amd64" gives "Linux 6.1", because a third number of zero is left out; "5.15.12" gives
// "Linux 5.15.12", and an empty release gives "Linux 0.0".
std::string osText(std::string_view kernelRelease) {
    // "6.1.0-18-amd64": up to three numbers joined by dots, then anything.
    unsigned numbers[3] = {0, 0, 0};
    char const* at = kernelRelease.data();
    char const* const end = at + kernelRelease.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') break;
            ++at;
        }
        auto const [next, failure] = std::from_chars(at, end, numbers[i]);
        if (failure != std::errc()) {
            numbers[i] = 0;
            break;
        }
        at = next;
    }
    std::string text = "Linux " + std::to_string(numbers[0]) + "." + std::to_string(numbers[1]);
    if (numbers[2] > 0) text += "." + std::to_string(numbers[2]);
    return text;
}

}  // namespace detail
namespace {

std::string processorName() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (!line.starts_with("model name")) continue;
        std::size_t const colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::size_t const start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

SystemFacts gather() {
    SystemFacts facts;
    utsname names{};
    facts.os = detail::osText(::uname(&names) == 0 ? std::string_view(names.release) : std::string_view());
    facts.cpu = processorName();
    long const cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.cores = cores > 0 ? static_cast<std::int32_t>(cores) : 0;
    long const pages = ::sysconf(_SC_PHYS_PAGES);
    long const pageSize = ::sysconf(_SC_PAGESIZE);
    // Both factors are widened before multiplying, so the product does not overflow a 32-bit long:
    // 4194304 pages of 4096 bytes give 16384.
    if (pages > 0 && pageSize > 0)
        facts.memoryMb = (static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)) >> 20;
    return facts;
}

}  // namespace

SystemFacts const& systemFacts() {
    static SystemFacts const facts = gather();
    return facts;
}

}  // namespace kv::platform
