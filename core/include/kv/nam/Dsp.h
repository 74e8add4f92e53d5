#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kv::nam {

class Dsp;

namespace detail {
struct ModelFacts;
void setFacts(Dsp& model, ModelFacts const& facts);
}  // namespace detail

/// A built neural network that turns input frames into output frames: one of the
/// architectures a capture file can describe. Made by buildDsp; owned by whoever built it.
///
/// Threads: building, `reset`, `prewarm` and the setters run on a control thread and may
/// allocate. `process` runs on the audio thread: it never allocates, locks or throws, and
/// must not overlap a control-thread call on the same model. The constant facts may be
/// read from any thread.
class Dsp {
public:
    virtual ~Dsp();
    Dsp(Dsp const&) = delete;
    Dsp& operator=(Dsp const&) = delete;

    // Constant facts; any thread.
    int inputChannels() const noexcept { return inputs; }
    int outputChannels() const noexcept { return outputs; }
    /// Hz: the rate the network was trained at, or -1 when the file does not say.
    double expectedSampleRate() const noexcept { return expectedRate; }
    /// dB, from the file's metadata; nothing when it gives none.
    std::optional<double> loudness() const noexcept { return loudnessDb; }
    /// dBu, from the file's metadata; kept in single precision as the trainers store them.
    std::optional<float> inputLevelDbu() const noexcept { return inputLevel; }
    std::optional<float> outputLevelDbu() const noexcept { return outputLevel; }
    /// Whether the network computes the same sound at any rate. No architecture does:
    /// each plays at its expected rate, behind a rate converter where the host differs.
    virtual bool supportsArbitrarySampleRate() const noexcept { return false; }
    /// Frames of silence the network needs to reach its idle state from a reset.
    virtual std::int64_t prewarmSamples() const noexcept = 0;
    /// Frames of input that reach one output frame; nothing for recurrent networks.
    virtual std::optional<std::int64_t> receptiveField() const noexcept = 0;

    // Control thread.
    void setPrewarmOnReset(bool on) noexcept { prewarmOnReset = on; }
    bool prewarmsOnReset() const noexcept { return prewarmOnReset; }
    /// Sizes every buffer for blocks of up to `maxBlockFrames` (at least 1), puts the
    /// network back into its freshly built state (initial states from the file, silent
    /// histories) and then, when prewarm on reset is set, prewarms. `sampleRate` is
    /// recorded only; the network computes the same at any rate. Allocates; may throw
    /// std::bad_alloc.
    void reset(double sampleRate, int maxBlockFrames);
    /// Runs ceil(prewarmSamples / maxBlockFrames) whole blocks of zeros through the
    /// network and drops the output. Does nothing before the first reset.
    void prewarm() noexcept;
    double sampleRate() const noexcept { return rate; }
    int maxBlockFrames() const noexcept { return maxBlock; }

    // Audio thread: no allocation, locks or exceptions.
    /// Reads `frames` frames from each of the inputChannels() arrays of `input` and writes
    /// as many to each of the outputChannels() arrays of `output`; inputs and outputs may
    /// be the same arrays. Blocks longer than the reset's maximum are run in pieces (for
    /// networks of up to 64 channels; wider ones give silence for such blocks). Before the
    /// first reset the output is silence.
    void process(float const* const* input, float* const* output, int frames) noexcept;

protected:
    Dsp(int inputChannels, int outputChannels);

    /// Sizes the architecture's buffers for `maxBlockFrames` (control thread).
    virtual void allocate(int maxBlockFrames) = 0;
    /// Restores the freshly built state; buffers are allocated (control thread).
    virtual void restart() noexcept = 0;
    /// One block of 1..maxBlockFrames() frames (audio thread).
    virtual void processBlock(float const* const* input, float* const* output, int frames) noexcept = 0;

private:
    friend void detail::setFacts(Dsp& model, detail::ModelFacts const& facts);

    int inputs;
    int outputs;
    double expectedRate = -1.0;
    std::optional<double> loudnessDb;
    std::optional<float> inputLevel;
    std::optional<float> outputLevel;
    bool prewarmOnReset = false;
    double rate = 48000.0;
    int maxBlock = 0;
    // Silence in and a sink out, for prewarming and for the silence before a reset.
    std::vector<float> zeros;
    std::vector<float> sink;
    std::vector<float const*> zeroInputs;
    std::vector<float*> sinkOutputs;
};

/// The marker of networks that hold several sizes of one capture and could play a
/// smaller one. Only the container architecture is one; it always plays its largest.
class SlimmableModel {
public:
    virtual ~SlimmableModel() = default;
    /// The number of sizes held.
    virtual int sizeCount() const noexcept = 0;
};

/// Whether the model is a SlimmableModel. Any thread.
[[nodiscard]] bool isSlimmable(Dsp const& model) noexcept;

}  // namespace kv::nam
