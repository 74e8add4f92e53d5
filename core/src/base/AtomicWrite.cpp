#include "kv/base/AtomicWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace kv::detail {
namespace {

long systemWrite(int fd, void const* data, unsigned long size) {
    return ::write(fd, data, size);
}
int systemSync(int fd) {
    return ::fsync(fd);
}
int systemClose(int fd) {
    return ::close(fd);
}

/// Writes every byte, going on after short writes and interruptions.
bool writeAll(FileCalls const& calls, int fd, std::string_view bytes) {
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
void syncFolder(std::filesystem::path const& folder) {
    int const fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

constexpr int temporaryAttempts = 16;

/// Numbers every temporary name of the process, so two writes never pick the same one.
std::atomic<std::uint32_t> temporaryCount{0};

std::string processNumber() {
    return std::to_string(temporaryCount.fetch_add(1));
}

}  // namespace

FileCalls systemFileCalls() noexcept {
    return {&systemWrite, &systemSync, &systemClose};
}

bool writeDurably(std::filesystem::path const& target, std::string_view bytes, FileCalls const& calls,
                  std::function<std::filesystem::path()> const& nextTemporary, WriteFailure* failure) {
    auto const fail = [&](WriteFailure::Step step, int reason) {
        if (failure != nullptr) *failure = {step, std::error_code(reason, std::generic_category())};
        return false;
    };
    // O_EXCL with O_CREAT fails on anything already there, a link to elsewhere or a pipe
    // that would block the open included; O_NOFOLLOW says the same for links once more.
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < temporaryAttempts && fd < 0; ++attempt) {
        temporary = nextTemporary();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(WriteFailure::Step::create, errno);

    std::error_code ignored;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        std::filesystem::remove(temporary, ignored);
        return fail(WriteFailure::Step::create, EINVAL);
    }
    // Every step is checked: a full disk often shows only at the sync or the close, and
    // a rename after such a failure would replace a good file with a truncated one.
    bool const written = writeAll(calls, fd, bytes) && calls.sync(fd) == 0;
    int const writeReason = errno;
    bool const closed = calls.close(fd) == 0;
    if (!written || !closed) {
        int const reason = !written ? writeReason : errno;
        std::filesystem::remove(temporary, ignored);
        return fail(WriteFailure::Step::write, reason);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int const reason = errno;
        std::filesystem::remove(temporary, ignored);
        return fail(WriteFailure::Step::rename, reason);
    }
    syncFolder(target.parent_path());
    return true;
}

std::function<std::filesystem::path()> temporaryNamesEndingIn(std::filesystem::path const& target,
                                                              std::string_view ending) {
    return [first = true, named = target.string(), ending = std::string(ending)]() mutable {
        std::string name(named);
        if (!first) name.append(".").append(std::to_string(::getpid())).append("-").append(processNumber());
        first = false;
        return std::filesystem::path(name.append(ending));
    };
}

bool writeAtomically(std::filesystem::path const& target, std::string_view bytes, FileCalls const& calls,
                     WriteFailure* failure) {
    std::filesystem::path const folder = target.parent_path();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);

    // Hidden, and unique to this process and write: a name left by a crash, or planted,
    // is passed over rather than opened. Appended piece by piece: g++ 12 at -O3 warns
    // falsely about chained string additions.
    std::string stem(".");
    stem.append(target.filename().string()).append(".").append(std::to_string(::getpid())).append("-");
    auto const nextTemporary = [&] {
        std::string hidden(stem);
        hidden.append(processNumber()).append(".part");
        return folder / hidden;
    };
    return writeDurably(target, bytes, calls, nextTemporary, failure);
}

bool isDiskFull(int reason) noexcept {
    return reason == ENOSPC || reason == EDQUOT;
}

}  // namespace kv::detail
