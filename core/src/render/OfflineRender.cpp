/*
 * Plays a finished input through the engine block by block and returns a stereo buffer as long as
 * the input plus the tail. The engine is prepared and started fresh before its latency is read.
 * The loop then runs that many frames longer than the result and drops as many from the front, so
 * output lines up with input.
 */
#include "kv/render/OfflineRender.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "kv/base/Transport.h"
#include "kv/engine/Engine.h"
#include "kv/rt/Clock.h"

namespace kv::render {

AudioBuffer renderOffline(Engine& engine, ConstAudioBlock input, double sampleRate,
                          RenderOptions const& options) {
    std::uint64_t const block = std::max<std::uint64_t>(options.blockFrames, 1);
    std::uint64_t const inputFrames = input.channelCount == 0 ? 0 : input.frameCount;
    engine.prepare(sampleRate, block, input.channelCount, 2);
    engine.startFresh();

    std::uint64_t const latency = options.compensateLatency ? engine.latencySamples() : 0;
    // A negative tail rounds to a value that fails the test below and counts as zero, because
    // casting it to unsigned would be undefined.
    double const tail = std::round(options.tailSeconds * sampleRate);
    std::uint64_t const tailFrames = tail > 0.0 ? static_cast<std::uint64_t>(tail) : 0;
    std::uint64_t const length = inputFrames + tailFrames;

    AudioBuffer result(2, length);
    AudioBuffer in(input.channelCount, block);
    AudioBuffer out(2, block);
    Transport transport;
    transport.tempoBpm = options.tempo;
    transport.numerator = 4;
    transport.denominator = 4;
    transport.playing = true;

    std::uint64_t const total = length + latency;
    double const started = options.processingSeconds != nullptr ? rt::processCpuSeconds() : 0.0;
    for (std::uint64_t u = 0; u < total; u += block) {
        std::uint64_t const n = std::min(block, total - u);
        // Both ends are clamped to the input, so a block past its end copies nothing and keeps the
        // zeros filled in below.
        std::uint64_t const from = std::min(u, inputFrames), to = std::min(u + n, inputFrames);
        for (std::uint64_t c = 0; c < input.channelCount; ++c) {
            std::fill_n(in.channel(c), n, 0.0f);
            std::copy(input.channel(c) + from, input.channel(c) + to, in.channel(c));
        }
        transport.samplePosition = static_cast<std::int64_t>(u);
        // Seconds times beats per second: frame 24000 at 48 kHz and 120 BPM is beat 1.
        transport.beatPosition = static_cast<double>(u) / sampleRate * options.tempo / 60.0;
        engine.process(ConstAudioBlock(in.block().subBlock(0, n)), out.block().subBlock(0, n), {},
                       &transport);

        // With a latency of 700 and blocks of 512, the first block is skipped whole; the second
        // skips 188 frames and writes its other 324 from result frame 0.
        std::uint64_t const skip = u < latency ? std::min(latency - u, n) : 0;
        if (skip >= n) continue;
        std::uint64_t const at = u + skip - latency;
        std::uint64_t const count = std::min(n - skip, length - std::min(at, length));
        for (std::uint64_t c = 0; c < 2; ++c)
            std::copy_n(out.channel(c) + skip, count, result.channel(c) + at);
    }
    if (options.processingSeconds != nullptr) *options.processingSeconds = rt::processCpuSeconds() - started;
    return result;
}

}  // namespace kv::render
