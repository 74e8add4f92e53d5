/*
 * Copies an open file into a memory file, up to 64 KiB at a time, and seals it when a read reports
 * end of file. Failures close the copy and keep the errno of the call that failed.
 */
#include "SealedCopy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace kv::native::detail {

int sealedCopy(int descriptor) {
    struct stat file {};
    if (::fstat(descriptor, &file) != 0) return -1;
    std::string const name = "kv-native-" + std::to_string(file.st_dev) + "-" + std::to_string(file.st_ino);
    int const copy = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) return -1;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t const got = ::pread(descriptor, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
            // Sealed only after the last write, since F_SEAL_WRITE would refuse our own;
            // F_SEAL_SEAL then bars any change to the set of seals.
            if (::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0)
                return copy;
            break;
        }
        for (ssize_t put = 0; put < got;) {
            ssize_t const wrote = ::write(copy, buffer + put, static_cast<std::size_t>(got - put));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                // close may change errno, so it is kept first; a zero-byte write sets none and
                // counts as ENOSPC.
                int const reason = wrote < 0 ? errno : ENOSPC;
                ::close(copy);
                errno = reason;
                return -1;
            }
            put += wrote;
        }
        offset += got;
    }
    int const reason = errno;
    ::close(copy);
    errno = reason;
    return -1;
}

}  // namespace kv::native::detail
