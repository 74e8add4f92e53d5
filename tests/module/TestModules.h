#pragma once

// Small module classes that exercise the framework: each one does the least that makes
// a framework behaviour visible in its output or its counters. Their process and reset
// paths are real-time safe like a real module's (fixed arrays, no allocation), so the
// tests can run them under the allocation guard.

#include "kv/base/AudioBuffer.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/ModuleInstanceOf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kv::test {

/// Records the order of the module's own calls without allocating.
struct CallLog {
    std::array<char, 64> calls{};  // 'p' prepare, 'r' reset, 'x' process, 'u' use, 'm' useMemory
    std::uint64_t count = 0;
    std::uint64_t processes = 0;  // all of them, also past the 64 recorded
    void note(char c) noexcept {
        if (count < calls.size()) calls[count] = c;
        ++count;
        if (c == 'x') ++processes;
    }
    /// The first 64 calls.
    std::string_view text() const noexcept {
        return {calls.data(), std::min<std::uint64_t>(count, calls.size())};
    }
};

/// Multiplies every channel by "gain" (read once per block); steps the ramp of "glide".
struct GainModule {
    static inline ModuleInfo const info{.id = "test.gain", .name = "Test Gain", .category = "utility"};
    struct Params {
        FloatParam gain{{.id = "gain", .name = "Gain", .max = 2, .defaultValue = 1}};
        FloatParam glide{{.id = "glide", .name = "Glide", .smoothingSeconds = 0.01}};  // stepped, unused
    };
    Params params;
    CallLog log;

    void prepare(ProcessSpec const&) { log.note('p'); }
    void process(ProcessContext& context) noexcept {
        log.note('x');
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i) params.glide.ramp.next();
        float const g = params.gain.get();
        std::uint64_t const channels = std::min(context.input.channelCount, context.output.channelCount);
        for (std::uint64_t c = 0; c < channels; ++c)
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i)
                context.output.channel(c)[i] = context.input.channel(c)[i] * g;
    }
    void reset() noexcept { log.note('r'); }
};

/// A pure delay of `Latency` samples per channel times "gain", reporting that latency.
/// With "mix" when MixControl is set.
template <std::uint64_t Latency, bool MixControl = false>
struct DelayModule {
    static inline ModuleInfo const info{
        .id = "test.delay", .name = "Test Delay", .category = "delay", .mixControl = MixControl};
    struct Params {
        FloatParam gain{{.id = "gain", .name = "Gain", .max = 4, .defaultValue = 1}};
    };
    Params params;
    CallLog log;
    AudioBuffer line;
    std::uint64_t position = 0;

    std::uint64_t latencySamples() const noexcept { return Latency; }
    void prepare(ProcessSpec const& spec) {
        log.note('p');
        line.setSize(spec.inputChannels, std::max<std::uint64_t>(Latency, 1));
        position = 0;
    }
    void process(ProcessContext& context) noexcept {
        log.note('x');
        float const g = params.gain.get();
        std::uint64_t const channels =
            std::min({context.input.channelCount, context.output.channelCount, line.channelCount()});
        std::uint64_t p = position;
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
            for (std::uint64_t c = 0; c < channels; ++c) {
                float const in = context.input.channel(c)[i];
                float& held = line.channel(c)[p];
                float const out = Latency == 0 ? in : held;
                held = in;
                context.output.channel(c)[i] = out * g;
            }
            if (++p == line.frameCount()) p = 0;
        }
        position = p;
    }
    void reset() noexcept {
        log.note('r');
        for (std::uint64_t c = 0; c < line.channelCount(); ++c)
            std::fill_n(line.channel(c), line.frameCount(), 0.0f);
        position = 0;
    }
};

/// A module that rings on after bypass: its output is its input plus a constant 0.25,
/// as if an echo were still sounding. Records the loudest input it heard.
struct TailModule {
    static inline ModuleInfo const info{
        .id = "test.tail", .name = "Test Tail", .category = "reverb", .tailsOnBypass = true};
    struct Params {
        FloatParam level{{.id = "level", .name = "Level", .defaultValue = 1}};
    };
    Params params;
    CallLog log;
    double tail = 2.0;
    float loudestInput = 0.0f;

    double tailSeconds() const noexcept { return tail; }
    void prepare(ProcessSpec const&) { log.note('p'); }
    void process(ProcessContext& context) noexcept {
        log.note('x');
        loudestInput = 0.0f;
        for (std::uint64_t c = 0; c < context.input.channelCount; ++c)
            for (std::uint64_t i = 0; i < context.input.frameCount; ++i)
                loudestInput = std::max(loudestInput, std::abs(context.input.channel(c)[i]));
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i)
                context.output.channel(c)[i] = (c < context.input.channelCount && i < context.input.frameCount
                                                    ? context.input.channel(c)[i]
                                                    : 0.0f) +
                                               0.25f;
    }
    void reset() noexcept { log.note('r'); }
};

/// Writes a constant to every output channel, ignoring its input; `Inputs` input
/// channels per bus, `Outputs` per output bus, `InBuses` and `OutBuses` buses. Stands in
/// for an instrument (0 inputs), a mono-to-stereo amp, a two-bus gate or a splitter.
template <std::uint64_t Inputs, std::uint64_t Outputs, std::uint64_t InBuses = 1, std::uint64_t OutBuses = 1,
          bool MixControl = false>
struct ShapeModule {
    static inline ModuleInfo const info{.id = "test.shape",
                                        .name = "Test Shape",
                                        .category = "routing",
                                        .inputChannels = Inputs,
                                        .outputChannels = Outputs,
                                        .midiInput = Inputs == 0,
                                        .inputBuses = InBuses,
                                        .outputBuses = OutBuses,
                                        .mixControl = MixControl};
    struct Params {};
    Params params;
    float level = 0.0f;

    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            std::fill_n(context.output.channel(c), context.output.frameCount, level);
    }
    void reset() noexcept {}
};

/// The asset a test module builds from: one number.
struct NumberAsset : Asset, std::enable_shared_from_this<NumberAsset> {
    explicit NumberAsset(float v) : value(v) {}
    std::uint64_t sizeInBytes() const override { return sizeof(float); }
    float value;
};

/// Another kind of asset, which the asset module cannot use.
struct OtherAsset : Asset {
    std::uint64_t sizeInBytes() const override { return 0; }
};

/// Two asset slots; plays slot 0's number. Each loaded object remembers what load saw;
/// live ones are counted. Destroying one notes whether its asset was already gone (the
/// instance must free loaded objects before it lets go of the assets they came from).
struct AssetModule {
    static constexpr std::string_view kinds[] = {"number"};
    static constexpr AssetSlot slots[2] = {{.id = "a", .name = "A", .kinds = kinds},
                                           {.id = "b", .name = "B", .kinds = kinds}};
    static inline ModuleInfo const info{
        .id = "test.asset", .name = "Test Asset", .category = "cab", .slots = slots};
    struct Params {
        FloatParam shape{{.id = "shape", .name = "Shape", .max = 10, .flags = {.shapesAssets = true}}};
    };

    struct Loaded {
        Loaded(float value_, double rate, float shape_, std::weak_ptr<Asset const> source_)
            : value(value_), sampleRate(rate), shape(shape_), source(std::move(source_)) {
            ++alive;
        }
        ~Loaded() {
            --alive;
            if (source.expired()) ++destroyedAfterAsset;
        }
        float value;
        double sampleRate;
        float shape;
        std::weak_ptr<Asset const> source;
        static inline int alive = 0;
        static inline int destroyedAfterAsset = 0;
    };

    Params params;
    CallLog log;
    std::array<Loaded*, 2> inUse{};

    static std::unique_ptr<Loaded> load(AssetContext<Params> const& context) {
        auto const* number = dynamic_cast<NumberAsset const*>(context.asset);
        if (number == nullptr) return nullptr;
        return std::make_unique<Loaded>(number->value, context.spec->sampleRate, context.params->shape.get(),
                                        number->weak_from_this());
    }
    void use(std::uint64_t slot, Loaded* object) noexcept {
        log.note('u');
        inUse[slot] = object;
    }
    void prepare(ProcessSpec const&) { log.note('p'); }
    void process(ProcessContext& context) noexcept {
        log.note('x');
        float const v = inUse[0] != nullptr ? inUse[0]->value : 0.0f;
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            std::fill_n(context.output.channel(c), context.output.frameCount, v);
    }
    void reset() noexcept { log.note('r'); }
};

/// Readings of 1 and 2 floats, filled with 1, 2, 3.
struct ReadingModule {
    static constexpr std::string_view states[] = {"Off", "On"};
    static constexpr ReadingSpec readings[] = {
        {.id = "state", .name = "State", .kind = ReadingKind::state, .max = 1, .count = 1, .choices = states},
        {.id = "position", .name = "Position", .kind = ReadingKind::progress, .count = 2}};
    static inline ModuleInfo const info{
        .id = "test.reading", .name = "Test Reading", .category = "utility", .readingSpecs = readings};
    struct Params {};
    Params params;
    void prepare(ProcessSpec const&) {}
    void process(ProcessContext&) noexcept {}
    void reset() noexcept {}
    void read(std::span<float> out) const {
        for (std::size_t i = 0; i < 3; ++i) out[i] = static_cast<float>(i + 1);
    }
};

/// A working memory sized by a "length" choice and the rate, and a copy of held audio.
struct LoopModule {
    static constexpr std::string_view lengths[] = {"1 s", "2 s", "3 s"};
    static inline ModuleInfo const info{
        .id = "test.loop", .name = "Test Loop", .category = "utility", .heldAudio = "Loop"};
    struct Params {
        ChoiceParam length{
            {.id = "length", .name = "Length", .choices = lengths, .flags = {.shapesAssets = true}}};
    };
    struct Memory {
        explicit Memory(std::uint64_t frames_) : frames(frames_), samples(frames_, 0.0f) {
            ++alive;
            ++made;
        }
        ~Memory() { --alive; }
        std::uint64_t frames;
        std::vector<float> samples;
        static inline int alive = 0;
        static inline int made = 0;
    };

    Params params;
    CallLog log;
    Memory* memory = nullptr;
    bool held = false;
    /// Runs inside useMemory before the old memory is read: a test lets the control
    /// thread's collect run there, as it may on its own thread at that very moment.
    std::function<void()> whileAdopting;
    float lastOldSample = 0.0f;

    static std::uint64_t memoryWanted(Params const& p, ProcessSpec const& spec) {
        return static_cast<std::uint64_t>(std::ceil((std::round(p.length.get()) + 1.0) * spec.sampleRate));
    }
    static std::unique_ptr<Memory> makeMemory(std::uint64_t frames, ProcessSpec const&) {
        return std::make_unique<Memory>(frames);
    }
    void useMemory(Memory* m) noexcept {
        log.note('m');
        if (whileAdopting) whileAdopting();
        // Finishing with the old memory during the call, as a copy of held audio may.
        if (memory != nullptr && !memory->samples.empty()) lastOldSample = memory->samples.front();
        memory = m;
    }
    void prepare(ProcessSpec const&) { log.note('p'); }
    void process(ProcessContext&) noexcept { log.note('x'); }
    void reset() noexcept {}
    bool requestHeldAudio() { return held; }
    std::optional<HeldAudio> takeHeldAudio() {
        if (!held) return std::nullopt;
        return HeldAudio{
            .sampleRate = 44100.0, .left = {1, 2}, .right = {3, 4}, .frames = 2, .changed = true};
    }
};

/// Audio for one block at a time, processed in place as the graph does it: the input
/// block is the buffer's first `inputs` channels, the output its first `outputs`.
struct BlockRunner {
    BlockRunner(std::uint64_t channels, std::uint64_t frames) : buffer(channels, frames) {}

    void run(ModuleInstance& instance, std::uint64_t frames) {
        run(instance, frames, buffer.channelCount(), buffer.channelCount());
    }
    void run(ModuleInstance& instance, std::uint64_t frames, std::uint64_t inputs, std::uint64_t outputs) {
        AudioBlock const all = buffer.block().subBlock(0, frames);
        ProcessContext context{.input = ConstAudioBlock{all.channelPointers, inputs, 0, frames},
                               .output = AudioBlock{all.channelPointers, outputs, 0, frames}};
        instance.process(context);
    }
    float* channel(std::uint64_t c) { return buffer.channel(c); }
    void fill(float v) {
        for (std::uint64_t c = 0; c < buffer.channelCount(); ++c)
            std::fill_n(buffer.channel(c), buffer.frameCount(), v);
    }

    AudioBuffer buffer;
};

}  // namespace kv::test
