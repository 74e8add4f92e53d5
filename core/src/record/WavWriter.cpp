#include "kv/record/WavWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "kv/assets/WavHeader.h"

namespace kv::record {
namespace {

static_assert(std::endian::native == std::endian::little, "samples are stored as the machine holds them");

constexpr std::size_t headerBytes = WavHeader::bytes;

long systemWriteAt(int fd, void const* data, unsigned long size, long long offset) {
    return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}
int systemCloseFile(int fd) {
    return ::close(fd);
}

void put32(std::byte* at, std::uint32_t value) {
    WavHeader::putLittleEndian(at, value, 4);
}

}  // namespace

namespace detail {
WavFileCalls systemWavFileCalls() noexcept {
    return {&systemWriteAt, &systemCloseFile};
}
}  // namespace detail

WavWriter::WavWriter() noexcept : calls(detail::systemWavFileCalls()) {}
WavWriter::WavWriter(detail::WavFileCalls calls) noexcept : calls(calls) {}

WavWriter::~WavWriter() {
    (void)close();
}

bool WavWriter::writeAll(void const* data, std::size_t size, std::uint64_t offset) {
    auto const* bytes = static_cast<char const*>(data);
    while (size > 0) {
        long const written = calls.writeAt(fd, bytes, size, static_cast<long long>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of nothing without a reason counts as a full disk, as POSIX allows.
            refusedWith = written < 0 ? errno : ENOSPC;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

bool WavWriter::open(std::filesystem::path const& path, unsigned channels, double sampleRate, std::string& error) {
    (void)close();
    channelCount = std::max(channels, 1u);
    framesWritten = 0;
    failed = false;
    refusedWith = 0;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "could not write " + path.string();
        return false;
    }
    // The sizes of an empty file until updateHeader patches them.
    auto const header = WavHeader::make(WavEncoding::Float32, channelCount, sampleRate, 0);
    failed = !writeAll(header.data(), header.size(), 0);
    return !failed;
}

bool WavWriter::full(std::uint64_t frames) const noexcept {
    // In frames, so no product can overflow: the first frame count whose data reaches
    // the limit, less what is already written (which is always below it).
    std::uint64_t const bytesPerFrame = std::uint64_t{channelCount} * 4;
    std::uint64_t const limitFrames = (dataLimitBytes + bytesPerFrame - 1) / bytesPerFrame;
    return frames >= limitFrames - framesWritten;
}

bool WavWriter::write(std::span<std::span<float const> const> channels) {
    if (fd < 0 || failed || channels.empty()) return false;
    std::size_t const frames = channels[0].size();
    if (full(frames)) return false;
    if (frames == 0) return true;

    std::size_t const bytesPerFrame = std::size_t{channelCount} * 4;
    scratch.resize(frames * bytesPerFrame);
    std::byte* out = scratch.data();
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channelCount; ++c, out += 4) {
            float const sample = c < channels.size() && i < channels[c].size() ? channels[c][i] : 0.0f;
            put32(out, std::bit_cast<std::uint32_t>(sample));
        }
    }
    // Positional: the size fields can be rewritten between blocks without seeking back.
    if (!writeAll(scratch.data(), scratch.size(), headerBytes + framesWritten * bytesPerFrame)) {
        failed = true;
        // What reached the disk of this block is no whole frame count the header could
        // name; readers that go by the file's length would count it.
        (void)keepFirst(framesWritten);
        return false;
    }
    framesWritten += frames;
    return true;
}

bool WavWriter::keepFirst(std::uint64_t frames) {
    if (fd < 0) return false;
    framesWritten = std::min(framesWritten, frames);
    // Shrinking a file needs no free space, so a full disk allows it.
    auto const bytes = headerBytes + framesWritten * std::uint64_t{channelCount} * 4;
    return ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
}

bool WavWriter::updateHeader() {
    if (fd < 0) return false;
    std::uint64_t const dataBytes = framesWritten * channelCount * 4;
    std::array<std::byte, 4> riffSize{};
    std::array<std::byte, 4> dataSize{};
    put32(riffSize.data(), WavHeader::riffSizeFor(dataBytes));
    put32(dataSize.data(), WavHeader::dataSizeFor(dataBytes));
    return writeAll(riffSize.data(), riffSize.size(), WavHeader::riffSizeOffset) &&
           writeAll(dataSize.data(), dataSize.size(), WavHeader::dataSizeOffset);
}

bool WavWriter::close() {
    if (fd < 0) return true;
    // The sizes are written even after a refused block: they cover only the frames
    // that reached the file, and rewriting eight bytes in place needs no free space.
    bool const patched = updateHeader();
    bool const closed = calls.close(fd) == 0;
    fd = -1;
    return patched && closed;
}

}  // namespace kv::record
