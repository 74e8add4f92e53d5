#pragma once

#include <cstdint>
#include <string>

namespace kv::test {

/// Marks the current thread as an audio thread for the scope's life. The test binaries
/// replace global operator new and delete and wrap the C allocation functions (malloc,
/// calloc, realloc, free, aligned_alloc, posix_memalign, memalign) of everything
/// compiled into them; every allocation or free made on this thread inside the scope is
/// counted, and the scope fails the running test when it ends with any counted. Scopes
/// nest; only the outermost one reports.
///
///     {
///         kv::test::AudioThreadScope audio("Handover::take");
///         handover.take(&changed, &previous);
///     }
class AudioThreadScope {
public:
    explicit AudioThreadScope(std::string what = "audio-thread code");
    ~AudioThreadScope();
    AudioThreadScope(AudioThreadScope const&) = delete;
    AudioThreadScope& operator=(AudioThreadScope const&) = delete;

    /// Allocations and frees counted on this thread since the scope began.
    std::uint64_t violations() const;

private:
    std::string what;
    std::uint64_t countAtStart;
    bool outermost;
};

/// True while the current thread is inside an AudioThreadScope.
bool inAudioThreadScope() noexcept;

}  // namespace kv::test
