#include "kv/platform/WriteAtomically.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kv::platform {
namespace detail {
namespace {

std::atomic<std::uint32_t> temporaryCount{0};

/// Writes every byte, going on after short writes and interruptions.
bool writeEvery(preset::detail::FileCalls const& calls, int fd, std::string_view bytes) {
    char const* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        long const written = calls.write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

/// Makes the rename itself durable; a folder that can't be opened or synced (some file
/// systems refuse) does not undo a rename that already happened.
void syncFolderOf(std::filesystem::path const& file) {
    std::filesystem::path const folder = file.parent_path();
    int const fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::filesystem::path temporaryBeside(std::filesystem::path const& file) {
    std::string name = file.string();
    name.append(".tmp-").append(std::to_string(::getpid())).append("-");
    name.append(std::to_string(temporaryCount.fetch_add(1)));
    return name;
}

bool writeAtomically(std::filesystem::path const& file, std::string_view bytes, std::string& error,
                     preset::detail::FileCalls const& calls) {
    std::filesystem::path const folder = file.parent_path();
    if (!folder.empty()) {
        std::error_code failure;
        std::filesystem::create_directories(folder, failure);
        if (failure) {
            error = "could not make " + folder.string() + ": " + failure.message();
            return false;
        }
    }

    std::filesystem::path const temporary = temporaryBeside(file);
    std::error_code ignored;
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The sync comes before the rename: without it a power loss can leave the renamed
    // file empty, because the rename may reach the disk before the data does. A full
    // disk often shows only at the sync or the close, so each is checked.
    bool const written = fd >= 0 && writeEvery(calls, fd, bytes) && calls.sync(fd) == 0;
    bool const closed = fd >= 0 && calls.close(fd) == 0;
    if (!written || !closed) {
        error = "could not write " + file.string();
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        int const reason = errno;
        error = "could not replace " + file.string() + ": " + std::generic_category().message(reason);
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    syncFolderOf(file);
    return true;
}

}  // namespace detail

bool writeAtomically(std::filesystem::path const& file, std::span<std::byte const> bytes,
                     std::string& error) {
    return detail::writeAtomically(file, {reinterpret_cast<char const*>(bytes.data()), bytes.size()}, error,
                                   preset::detail::systemFileCalls());
}

bool writeAtomically(std::filesystem::path const& file, std::string_view text, std::string& error) {
    return detail::writeAtomically(file, text, error, preset::detail::systemFileCalls());
}

}  // namespace kv::platform
