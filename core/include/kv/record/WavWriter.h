#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

/// Streams audio to a WAV file while it is being captured: 32-bit float samples,
/// interleaved, after a plain 44-byte header. The file is valid from the moment it is
/// opened; its two size fields are rewritten by `updateHeader` while it stays open (the
/// recorder calls it after every pass, so a crash loses at most the last pass) and by
/// `close`.
namespace kv::record {

namespace detail {

/// The system calls a WavWriter makes on its file, replaceable so tests can make the
/// disk refuse a write or a close.
struct WavFileCalls {
    /// Writes at a byte offset without moving the file position; as POSIX pwrite.
    long (*writeAt)(int fd, void const* data, unsigned long size, long long offset) = nullptr;
    int (*close)(int fd) = nullptr;
};

/// The calls a real file takes.
WavFileCalls systemWavFileCalls() noexcept;

}  // namespace detail

/// One WAV file being written. Used by one thread at a time (the recorder's writer
/// thread, or the thread that finishes a take); never the audio thread, and no locks of
/// its own. Owns its file: destroying the writer closes it as `close` does.
class WavWriter {
public:
    /// The data may not reach this many bytes (2^32 - 64), so the RIFF size still fits.
    static constexpr std::uint64_t dataLimitBytes = 4'294'967'232ull;

    WavWriter() noexcept;
    explicit WavWriter(detail::WavFileCalls calls) noexcept;
    ~WavWriter();
    WavWriter(WavWriter const&) = delete;
    WavWriter& operator=(WavWriter const&) = delete;

    /// Closes a file still open (as `close`), then creates or truncates `path` and writes
    /// the header for `channels` (0 is taken as 1) at `sampleRate` Hz (rounded, halves
    /// away from zero), with the sizes of an empty file. False with "could not write
    /// <path>" in `error` when the file cannot be created; false without a message when
    /// the header could not be written, after which every `write` fails.
    [[nodiscard]] bool open(std::filesystem::path const& path, unsigned channels, double sampleRate,
                            std::string& error);

    /// Appends one block, one span per channel: the block is as long as the first span;
    /// a missing channel is silence, a shorter span is padded with 0, spans past the
    /// channel count are ignored. False, writing nothing, when no file is open, an
    /// earlier write failed, the list is empty, or the block would pass the size limit
    /// (see `full`). False when the disk refuses the block: the frame count then stays
    /// at the blocks that were written, the file is cut back to them (a disk that fills
    /// during a block may have taken part of it), and every later `write` fails. A block
    /// of 0 frames succeeds.
    [[nodiscard]] bool write(std::span<std::span<float const> const> channels);

    /// Cuts the file back to its first `frames` frames, so that the frame count, the
    /// header and the file's length agree; nothing changes when it holds no more. False
    /// when no file is open or the file could not be cut.
    [[nodiscard]] bool keepFirst(std::uint64_t frames);

    /// Whether `frames` more frames would bring the data to dataLimitBytes or more.
    bool full(std::uint64_t frames) const noexcept;

    /// Rewrites the two size fields for the frames written so far; the file stays open
    /// and writing goes on after it. False when no file is open or the disk refused.
    [[nodiscard]] bool updateHeader();

    /// Rewrites the size fields and closes the file. True when nothing was open; false
    /// when the sizes could not be written or the close failed (a full disk often shows
    /// only there). The writer holds no file afterwards either way.
    [[nodiscard]] bool close();

    /// The system's reason (an errno value) for the last write the disk refused; 0 while
    /// none was refused since `open`.
    int refusal() const noexcept { return refusedWith; }

    bool isOpen() const noexcept { return fd >= 0; }
    unsigned channels() const noexcept { return channelCount; }
    std::uint64_t frames() const noexcept { return framesWritten; }

private:
    bool writeAll(void const* data, std::size_t size, std::uint64_t offset);

    detail::WavFileCalls calls;
    int fd = -1;
    unsigned channelCount = 1;
    std::uint64_t framesWritten = 0;
    bool failed = false;
    int refusedWith = 0;
    std::vector<std::byte> scratch;  // one interleaved block; keeps its capacity
};

}  // namespace kv::record
