/*
 * Replaces a file's content by way of a temporary file beside it, so that a failed write does not
 * cost the old content. Both public overloads forward to the detail function with the system's
 * file calls; it makes the parent folders, runs the durable write and turns a failure into text.
 * The error text is assigned only on failure, so callers must go by the returned bool.
 */
#include "kv/platform/WriteAtomically.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kv::platform {
namespace detail {
namespace {

std::atomic<std::uint32_t> temporaryCount{0};

}  // namespace

// The process id keeps two processes apart and the atomic counter keeps threads and repeated calls
// apart: "a/x.json" in process 812 first gives "a/x.json.tmp-812-0", then "a/x.json.tmp-812-1".
std::filesystem::path temporaryBeside(std::filesystem::path const& file) {
    std::string name = file.string();
    name.append(".tmp-").append(std::to_string(::getpid())).append("-");
    name.append(std::to_string(temporaryCount.fetch_add(1)));
    return name;
}

bool writeAtomically(std::filesystem::path const& file, std::string_view bytes, std::string& error,
                     kv::detail::FileCalls const& calls) {
    std::filesystem::path const folder = file.parent_path();
    // A bare file name has no parent path, so there is no folder to make.
    if (!folder.empty()) {
        std::error_code failure;
        std::filesystem::create_directories(folder, failure);
        if (failure) {
            error = "could not make " + folder.string() + ": " + failure.message();
            return false;
        }
    }

    // The shared durable write: the temporary file is created new, never through a link
    // or onto a pipe, and removed on failure; the old file stays as it was.
    kv::detail::WriteFailure failure;
    if (kv::detail::writeDurably(file, bytes, calls, [&] { return temporaryBeside(file); }, &failure))
        return true;
    if (failure.step == kv::detail::WriteFailure::Step::rename)
        error = "could not replace " + file.string() + ": " + failure.reason.message();
    else
        error = "could not write " + file.string();
    return false;
}

}  // namespace detail

bool writeAtomically(std::filesystem::path const& file, std::span<std::byte const> bytes,
                     std::string& error) {
    return detail::writeAtomically(file, {reinterpret_cast<char const*>(bytes.data()), bytes.size()}, error,
                                   kv::detail::systemFileCalls());
}

bool writeAtomically(std::filesystem::path const& file, std::string_view text, std::string& error) {
    return detail::writeAtomically(file, text, error, kv::detail::systemFileCalls());
}

}  // namespace kv::platform
