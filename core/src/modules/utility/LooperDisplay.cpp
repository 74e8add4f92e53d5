// The looper's waveform, readings and held-audio copy: what it shows and hands out.
// Work that grows with the loop is spread over blocks, so no block pays for it whole.

#include <algorithm>

#include "kv/modules/utility/Looper.h"

namespace kv::modules {
namespace {

// A block of 512 frames rebuilds 16384, so 300 s at 48000 Hz takes 879 blocks. The lower limit
// keeps tiny blocks moving and the upper one bounds the cost of large ones.
std::uint64_t rebuildFramesPerBlock(std::uint64_t blockFrames) noexcept {
    return std::min<std::uint64_t>(std::max<std::uint64_t>(32 * blockFrames, 512), 32768);
}
std::uint64_t copyFramesPerBlock(std::uint64_t blockFrames) noexcept {
    return std::min<std::uint64_t>(std::max<std::uint64_t>(64 * blockFrames, 1024), 65536);
}

}  // namespace

// Frame 24000 of 96000 falls in column 24000 * 200 / 96000 = 50. The upper limit keeps frames at
// or past waveLength in the last column, inside the array.
std::uint64_t Looper::columnOf(std::uint64_t frame) const noexcept {
    if (waveLength == 0) return 0;
    // frame × 200 can't overflow: frames are bounded by the memory (300 s at any rate).
    return std::min(frame * columns / waveLength, columns - 1);
}

void Looper::setColumn(std::uint64_t column, float low, float high) noexcept {
    wave[2 * column] = low;
    wave[2 * column + 1] = high;
}

// Can only stretch a column's range, which starts as 0 to 0 after clearWave; making it narrower
// takes a rebuild.
void Looper::widen(std::uint64_t column, float a, float b) noexcept {
    float& low = wave[2 * column];
    float& high = wave[2 * column + 1];
    low = std::min({low, a, b});
    high = std::max({high, a, b});
}

void Looper::clearWave(std::uint64_t length) noexcept {
    waveLength = length;
    rebuilding = false;
    wave.fill(0.0f);
    for (std::uint64_t k = 0; k < 2 * columns; ++k) waveOut[k].store(0.0f, std::memory_order_relaxed);
}

void Looper::updateWave(std::uint64_t frames) noexcept {
    switch (state) {
        case empty:
            if (waveLength != 0) clearWave(0);
            playhead = 0.0f;
            waveGeneration = generation;
            break;
        case waiting:
            playhead = 0.0f;
            waveGeneration = generation;
            break;
        case recording:
            playhead = waveLength > 0 ? static_cast<float>(recorded) / static_cast<float>(waveLength) : 0.0f;
            waveGeneration = generation;
            break;
        default: {
            if (loopLength != waveLength) clearWave(loopLength);
            // The columns go stale when undo, redo or a closed loop changes what is heard, which
            // generation records, and when an overdub has faded out. The rebuild overwrites
            // columns one by one, so the old picture stays up until each is replaced.
            if (generation != waveGeneration || (wasOverdubbing && !(overdubLevel > 0.0f))) {
                waveGeneration = generation;
                rebuilding = loopLength > 0;
                rebuildFrame = rebuildColumn = 0;
                rebuildMin = rebuildMax = 0.0f;
            }
            if (rebuilding) {
                std::uint64_t const end = std::min(loopLength, rebuildFrame + rebuildFramesPerBlock(frames));
                for (; rebuildFrame < end; ++rebuildFrame) {
                    std::uint64_t const column = columnOf(rebuildFrame);
                    // Frames rise steadily, so a new column number means the previous one is
                    // complete; the last is written after the loop ends.
                    if (column != rebuildColumn) {
                        setColumn(rebuildColumn, rebuildMin, rebuildMax);
                        rebuildColumn = column;
                        rebuildMin = rebuildMax = 0.0f;
                    }
                    float const l = sampleAt(0, rebuildFrame), r = sampleAt(1, rebuildFrame);
                    rebuildMin = std::min({rebuildMin, l, r});
                    rebuildMax = std::max({rebuildMax, l, r});
                }
                if (rebuildFrame >= loopLength) {
                    setColumn(rebuildColumn, rebuildMin, rebuildMax);
                    rebuilding = false;
                }
            }
            playhead = loopLength > 0 ? static_cast<float>(position / static_cast<double>(loopLength)) : 0.0f;
            break;
        }
    }
    wasOverdubbing = overdubLevel > 0.0f;
    for (std::uint64_t k = 0; k < 2 * columns; ++k) waveOut[k].store(wave[k], std::memory_order_relaxed);
    waveOut[2 * columns].store(std::clamp(playhead, 0.0f, 1.0f), std::memory_order_relaxed);
}

// A frame taken over by the skipped layer has had its earlier audio folded into the base by claim,
// so the base alone is what the loop held before that layer.
float Looper::copiedAt(int channel, std::uint64_t frame) const noexcept {
    if (memory->layerOf[frame] == copySkipLayer)
        return channel == 0 ? memory->left[frame] : memory->right[frame];
    return sampleAt(channel, frame);
}

// The release store publishes the finished samples to the acquire in takeHeldAudio. The processing
// side drops its pointer because the copy may be freed from then on.
void Looper::finishCopy() noexcept {
    copyDone.store(copying, std::memory_order_release);
    copying = nullptr;
}

// Moves one requested copy forward by a slice per block. A change of generation, or a layer beyond
// the skipped one, ends it early marked as changed, because the slices would no longer belong to
// one loop.
void Looper::copyOut(std::uint64_t frames) noexcept {
    if (copying != nullptr && copyGeneration != generation) {
        copying->changed = true;
        finishCopy();
        return;
    }
    if (copying == nullptr) {
        // Wait for an overdub's fade-out to end, so the copy holds what will be heard.
        if (state != overdubbing && overdubLevel > 0.0f) return;
        Copy* const request = copyRequest.exchange(nullptr, std::memory_order_acq_rel);
        if (request == nullptr) return;
        copying = request;
        copied = 0;
        copyGeneration = generation;
        copyLayer = layer;
        // Outside an overdub this is the number the next layer will get, so one overdub may begin
        // during the copy without spoiling it: at layer 7 the value is 8. During an overdub it is
        // the layer being recorded, which stays out of the copy.
        copySkipLayer =
            state == overdubbing ? layer : static_cast<std::uint16_t>(layer == 65535 ? 1 : layer + 1);
        // The buffers were sized from an earlier heldLength; a longer loop does not fit, while a
        // shorter one is trimmed in takeHeldAudio.
        if (loopLength > copying->requested) {
            copying->frames = 0;
            copying->changed = true;
            finishCopy();
            return;
        }
        copying->frames = loopLength;
        if (loopLength == 0) {
            finishCopy();
            return;
        }
    }
    if (layer != copyLayer && layer != copySkipLayer) {
        copying->changed = true;
        finishCopy();
        return;
    }
    std::uint64_t const end = std::min(copying->frames, copied + copyFramesPerBlock(frames));
    for (; copied < end; ++copied) {
        copying->left[copied] = copiedAt(0, copied);
        copying->right[copied] = copiedAt(1, copied);
    }
    if (copied >= copying->frames) finishCopy();
}

void Looper::read(std::span<float> out) const {
    if (out.size() < readingCount) return;
    out[0] = shownState.load(std::memory_order_relaxed);
    out[1] = shownPosition.load(std::memory_order_relaxed);
    out[2] = shownLength.load(std::memory_order_relaxed);
    out[3] = waveOut[2 * columns].load(std::memory_order_relaxed) * 100.0f;
    for (std::uint64_t k = 0; k < 2 * columns; ++k)
        out[4 + k] = waveOut[k].load(std::memory_order_relaxed) * 100.0f;
}

// Allocates here so that process need not. pendingCopy keeps ownership while a raw pointer travels
// through copyRequest and comes back through copyDone, so it must not be freed in between; a
// second call meanwhile starts nothing new.
bool Looper::requestHeldAudio() {
    if (pendingCopy) return true;
    std::uint64_t const length = heldLength.load(std::memory_order_relaxed);
    if (length == 0) return false;
    auto copy = std::make_unique<Copy>();
    copy->sampleRate = sampleRate;
    copy->left.assign(length, 0.0f);
    copy->right.assign(length, 0.0f);
    copy->requested = length;
    pendingCopy = std::move(copy);
    copyRequest.store(pendingCopy.get(), std::memory_order_release);
    return true;
}

std::optional<HeldAudio> Looper::takeHeldAudio() {
    Copy* const done = copyDone.exchange(nullptr, std::memory_order_acq_rel);
    if (done == nullptr || done != pendingCopy.get()) return std::nullopt;
    HeldAudio held;
    held.sampleRate = done->sampleRate;
    done->left.resize(done->frames);
    done->right.resize(done->frames);
    held.left = std::move(done->left);
    held.right = std::move(done->right);
    held.frames = done->frames;
    held.changed = done->changed;
    pendingCopy.reset();
    return held;
}

}  // namespace kv::modules
