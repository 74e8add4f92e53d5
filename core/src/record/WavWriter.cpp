#include "kv/record/WavWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace kv::record {
namespace {

static_assert(std::endian::native == std::endian::little, "samples are stored as the machine holds them");

constexpr std::size_t headerBytes = 44;
constexpr std::uint64_t riffSizeOffset = 4;
constexpr std::uint64_t dataSizeOffset = 40;

long systemWriteAt(int fd, void const* data, unsigned long size, long long offset) {
    return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}
int systemCloseFile(int fd) {
    return ::close(fd);
}

void put16(std::byte* at, std::uint32_t value) {
    at[0] = std::byte(value & 0xFF);
    at[1] = std::byte((value >> 8) & 0xFF);
}
void put32(std::byte* at, std::uint32_t value) {
    put16(at, value);
    put16(at + 2, value >> 16);
}
void putTag(std::byte* at, char const (&tag)[5]) {
    std::memcpy(at, tag, 4);
}

/// The rate as the header stores it; a rate outside what 32 bits hold is held to it
/// rather than converted with undefined results.
std::uint32_t wholeRate(double sampleRate) {
    double const rounded = std::round(sampleRate);
    if (!(rounded >= 0.0)) return 0;
    return rounded >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rounded);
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
    std::uint32_t const rate = wholeRate(sampleRate);
    std::array<std::byte, headerBytes> header{};
    putTag(&header[0], "RIFF");
    put32(&header[4], 36);
    putTag(&header[8], "WAVE");
    putTag(&header[12], "fmt ");
    put32(&header[16], 16);
    put16(&header[20], 3);  // IEEE floating point
    put16(&header[22], channelCount);
    put32(&header[24], rate);
    put32(&header[28], rate * channelCount * 4);
    put16(&header[32], channelCount * 4);
    put16(&header[34], 32);
    putTag(&header[36], "data");
    put32(&header[40], 0);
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
        return false;
    }
    framesWritten += frames;
    return true;
}

bool WavWriter::updateHeader() {
    if (fd < 0) return false;
    std::uint64_t const dataBytes = framesWritten * channelCount * 4;
    std::array<std::byte, 4> riffSize{};
    std::array<std::byte, 4> dataSize{};
    put32(riffSize.data(), static_cast<std::uint32_t>(36 + dataBytes));
    put32(dataSize.data(), static_cast<std::uint32_t>(dataBytes));
    return writeAll(riffSize.data(), riffSize.size(), riffSizeOffset) &&
           writeAll(dataSize.data(), dataSize.size(), dataSizeOffset);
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
