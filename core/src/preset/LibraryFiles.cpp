#include "kv/preset/LibraryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace kv::preset {
namespace detail {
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
bool writeAll(FileCalls const& calls, int fd, std::string_view text) {
    char const* data = text.data();
    std::size_t left = text.size();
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

std::atomic<std::uint32_t> partCount{0};

}  // namespace

FileCalls systemFileCalls() noexcept {
    return {&systemWrite, &systemSync, &systemClose};
}

bool writeDurably(std::filesystem::path const& target, std::string_view text, FileCalls const& calls,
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
    bool const written = writeAll(calls, fd, text) && calls.sync(fd) == 0;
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

bool writeAtomically(std::filesystem::path const& target, std::string_view text, FileCalls const& calls,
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
        hidden.append(std::to_string(partCount.fetch_add(1))).append(".part");
        return folder / hidden;
    };
    return writeDurably(target, text, calls, nextTemporary, failure);
}

bool isDiskFull(int reason) noexcept {
    return reason == ENOSPC || reason == EDQUOT;
}

}  // namespace detail

bool writeAtomically(std::filesystem::path const& target, std::string_view text) {
    return detail::writeAtomically(target, text, detail::systemFileCalls());
}

namespace {

constexpr std::size_t maxNameBytes = 80;
constexpr std::size_t maxFolderSegments = 4;

bool isReplaced(unsigned char byte) {
    if (byte < 32 || byte == 127) return true;
    switch (byte) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

void trimDotsAndBlanks(std::string& text) {
    std::size_t const first = text.find_first_not_of(". ");
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    std::size_t const last = text.find_last_not_of(". ");
    text = text.substr(first, last - first + 1);
}

bool isReservedDeviceName(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (std::string_view reserved : plain)
        if (stem == reserved) return true;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")))
        return stem[3] >= '1' && stem[3] <= '9';
    return false;
}

}  // namespace

std::string fileNameFor(std::string_view name) {
    std::string result(name);
    for (char& c : result)
        if (isReplaced(static_cast<unsigned char>(c))) c = '-';
    trimDotsAndBlanks(result);
    if (result.size() > maxNameBytes) {
        std::size_t cut = maxNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
        result.resize(cut);
        trimDotsAndBlanks(result);
    }
    if (result.empty()) return "Untitled";
    if (isReservedDeviceName(result)) result += '-';
    return result;
}

std::string folderProblem(std::string_view folder) {
    if (folder.empty()) return {};
    std::string problem("'");
    problem.append(folder).append("' can't be a folder for presets");
    if (folder.front() == '/') return problem;
    std::size_t segments = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = folder.find('/', start);
        std::string_view const segment =
            folder.substr(start, end == std::string_view::npos ? end : end - start);
        if (++segments > maxFolderSegments) return problem;
        if (segment.empty() || segment.size() > maxNameBytes || segment.front() == '.' ||
            fileNameFor(segment) != segment)
            return problem;
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
}

}  // namespace kv::preset
