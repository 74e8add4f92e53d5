#include "kv/modules/amp/NeuralAmp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "kv/capture/CaptureAsset.h"
#include "kv/dsp/Decibels.h"
#include "kv/dsp/StreamResampler.h"
#include "kv/module/BuiltInModules.h"
#include "kv/nam/Activation.h"
#include "kv/nam/Builder.h"
#include "kv/nam/Dsp.h"

namespace kv::modules {

ModuleInfo const NeuralAmp::info{
    .id = "core.amp.neural",
    .version = 1,
    .name = "Neural Amp",
    .category = "amp",
    .tags = tags,
    .description =
        "Plays a neural capture (.nam) of an amp, a pedal or a whole rig, with input and output "
        "level and a tone control after it.",
    .inputChannels = 1,
    .outputChannels = 1,
    .midiInput = false,
    .inputBuses = 1,
    .outputBuses = 1,
    .face = "faces/neural-amp.gear.json",
    .mixControl = false,
    .tailsOnBypass = false,
    .slots = slots,
    .listed = true,
};

namespace {

/// What the static `load` leaves for the module whose parameters it was given: the
/// newest capture's problem and latency. The framework gives `load` no way back to its
/// instance but the parameter record's address, so the notes are kept by that address,
/// for as long as the module lives. Control thread only; the lock guards against
/// modules being built on several control-side threads at once.
struct BuildNotes {
    std::string problem;
    std::optional<std::uint64_t> latency;  ///< of the newest capture; none without one
};

std::mutex& notesLock() {
    static std::mutex lock;
    return lock;
}

std::map<NeuralAmp::Params const*, BuildNotes>& notesBoard() {
    static std::map<NeuralAmp::Params const*, BuildNotes> board;
    return board;
}

/// The captures were trained and are measured with the fast tanh; switched on once, for
/// every model built afterwards.
void useFastTanh() {
    static bool const once = [] {
        nam::enableFastTanh();
        return true;
    }();
    (void)once;
}

/// A rate as people say it: "44.1 kHz", "48 kHz", "22.05 kHz".
std::string kilohertz(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g kHz", rate / 1000.0);
    return text;
}

/// Samples beyond this or not numbers are a broken network, not sound.
float guarded(float x) noexcept {
    if (std::isnan(x)) return 0.0f;
    return std::clamp(x, -NeuralAmp::outputLimit, NeuralAmp::outputLimit);
}

/// The largest round trip a bridge makes within the ratio limit: each converter's half
/// filter stretches to at most 16 × the ratio taps (see StreamResampler).
std::uint64_t largestRoundTrip(double rate) {
    auto const stretched = static_cast<std::uint64_t>(std::ceil(16.0 * NeuralAmp::maxRateRatio));
    return std::max<std::uint64_t>(2 * stretched + 34, dsp::StreamResampler::roundTripDelay(rate, 48000.0));
}

}  // namespace

NeuralAmp::Loaded::Loaded() = default;
NeuralAmp::Loaded::~Loaded() = default;

NeuralAmp::NeuralAmp() {
    std::lock_guard guard(notesLock());
    notesBoard()[&params] = {};
}

NeuralAmp::~NeuralAmp() {
    std::lock_guard guard(notesLock());
    notesBoard().erase(&params);
}

NeuralAmp::Built NeuralAmp::build(AssetContext<Params> const& context) {
    useFastTanh();
    auto const* capture = dynamic_cast<capture::CaptureAsset const*>(context.asset);
    if (capture == nullptr || context.spec == nullptr) return {};
    double const hostRate = context.spec->sampleRate;
    double const captureRate = capture->expectedRate();

    // Checked before anything is built: the converters' filters and buffers grow with
    // the ratio, and a wild rate would ask for gigabytes.
    bool const usable =
        std::isfinite(hostRate) && std::isfinite(captureRate) && hostRate > 0.0 && captureRate > 0.0;
    if (!usable || std::max(hostRate, captureRate) > maxRateRatio * std::min(hostRate, captureRate))
        return {nullptr, "This capture runs at " + kilohertz(captureRate) + ", too far from the " +
                             kilohertz(hostRate) + " the engine runs at to convert between them."};

    auto loaded = std::make_unique<Loaded>();
    try {
        nam::BuildResult built =
            nam::buildDsp(capture->data(), {.prewarmOnReset = true, .fastTanh = std::nullopt});
        if (!built.model)
            return {nullptr, "This capture could not be made ready to play (" + built.error + ")."};
        loaded->model = std::move(built.model);

        double const networkRate = loaded->model->supportsArbitrarySampleRate() ? hostRate : captureRate;
        std::uint64_t const maxBlock = context.spec->maxBlockFrames;
        loaded->bridge.prepare(hostRate, networkRate, maxBlock,
                               dsp::StreamResampler::roundTripDelay(hostRate, 48000.0));
        // Also prewarms, here rather than on the audio thread.
        loaded->model->reset(networkRate, static_cast<int>(std::clamp<std::uint64_t>(
                                              loaded->bridge.innerBlock(), 1, 1 << 24)));
    } catch (std::exception const& e) {
        return {nullptr, std::string("This capture could not be made ready to play (") + e.what() + ")."};
    }

    if (std::optional<double> const loudness = loaded->model->loudness())
        loaded->levelling = static_cast<float>(dsp::dbToGain(commonLoudnessDb - *loudness));
    return {std::move(loaded), {}};
}

std::unique_ptr<NeuralAmp::Loaded> NeuralAmp::load(AssetContext<Params> const& context) {
    Built built = build(context);
    std::lock_guard guard(notesLock());
    auto const notes = notesBoard().find(context.params);
    if (notes != notesBoard().end()) {
        notes->second.problem = std::move(built.problem);
        notes->second.latency.reset();
        if (built.loaded) notes->second.latency = built.loaded->bridge.latency();
    }
    return std::move(built.loaded);
}

std::uint64_t NeuralAmp::latencySamples() const {
    std::lock_guard guard(notesLock());
    auto const notes = notesBoard().find(&params);
    if (notes != notesBoard().end() && notes->second.latency) return *notes->second.latency;
    return latency;
}

std::string NeuralAmp::problem() const {
    std::lock_guard guard(notesLock());
    auto const notes = notesBoard().find(&params);
    return notes != notesBoard().end() ? notes->second.problem : std::string();
}

void NeuralAmp::prepare(ProcessSpec const& spec) {
    {
        // The captures built for the last spec no longer count; the framework builds
        // the slot again right after this.
        std::lock_guard guard(notesLock());
        notesBoard()[&params] = {};
    }
    rate = spec.sampleRate;
    crossfadeLength = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(0.03 * rate)));
    latency = dsp::StreamResampler::roundTripDelay(rate, 48000.0);

    std::uint64_t ringSize = 1;
    while (ringSize < largestRoundTrip(rate) + 1) ringSize *= 2;
    dryRing.assign(ringSize, 0.0f);
    dryMask = ringSize - 1;

    scratch.setSize(3, spec.maxBlockFrames);
    laneA = spec.maxBlockFrames > 0 ? scratch.channel(0) : nullptr;
    laneB = spec.maxBlockFrames > 0 ? scratch.channel(1) : nullptr;
    laneC = spec.maxBlockFrames > 0 ? scratch.channel(2) : nullptr;

    lastBass = lastMiddle = lastTreble = -100.0f;
    reset();
    setDryDelay(current != nullptr ? current->bridge.latency() : latency);
}

void NeuralAmp::reset() noexcept {
    std::fill(dryRing.begin(), dryRing.end(), 0.0f);
    dryWrite = 0;
    if (current != nullptr) current->bridge.reset();
    if (previous != nullptr) previous->bridge.reset();
    bass.reset();
    middle.reset();
    treble.reset();
    crossfadeLeft = 0;
}

void NeuralAmp::use(std::uint64_t, Loaded* loaded) noexcept {
    previous = current;
    current = loaded;
    if (current != nullptr) current->bridge.reset();
    crossfadeLeft = previous != nullptr || current != nullptr ? crossfadeLength : 0;
    // The dry signal lines up with what now plays, so that a fade from or to it and the
    // reported latency agree.
    setDryDelay(current != nullptr ? current->bridge.latency() : latency);
}

void NeuralAmp::setDryDelay(std::uint64_t frames) noexcept {
    dryDelay = std::min(frames, dryMask);
}

void NeuralAmp::delayDry(float const* input, float* output, std::uint64_t frames) noexcept {
    if (dryRing.empty()) {
        std::copy_n(input, frames, output);
        return;
    }
    for (std::uint64_t i = 0; i < frames; ++i) {
        dryRing[dryWrite] = input[i];
        output[i] = dryRing[(dryWrite - dryDelay) & dryMask];
        dryWrite = (dryWrite + 1) & dryMask;
    }
}

void NeuralAmp::play(Loaded& capture, float const* input, float* output, std::uint64_t frames,
                     bool even) noexcept {
    std::uint64_t const chunk = capture.bridge.maxBlock();
    if (chunk == 0 || !capture.model) {
        std::fill_n(output, frames, 0.0f);
        return;
    }
    for (std::uint64_t start = 0; start < frames; start += chunk) {
        std::uint64_t const n = std::min(chunk, frames - start);
        std::uint64_t const inner = capture.bridge.toInner({input + start, n});
        if (inner > 0) {
            float const* in = capture.bridge.innerInput().data();
            float* out = capture.bridge.innerOutput().data();
            capture.model->process(&in, &out, static_cast<int>(inner));
        }
        capture.bridge.fromInner(inner, {output + start, n});
    }
    for (std::uint64_t i = 0; i < frames; ++i) output[i] = guarded(output[i]);
    if (even && capture.levelling != 1.0f)
        for (std::uint64_t i = 0; i < frames; ++i) output[i] *= capture.levelling;
}

void NeuralAmp::designTone() noexcept {
    struct Band {
        dsp::Biquad& filter;
        float& last;
        float value;
        dsp::BiquadShape shape;
        double frequency;
        double q;
    };
    Band const bands[] = {
        {bass, lastBass, params.bass.get(), dsp::BiquadShape::lowShelf, 120.0, 0.707},
        {middle, lastMiddle, params.middle.get(), dsp::BiquadShape::peak, 700.0, 0.8},
        {treble, lastTreble, params.treble.get(), dsp::BiquadShape::highShelf, 3200.0, 0.707},
    };
    // A 20 ms glide, so that turning a knob never clicks.
    auto const glide = static_cast<std::uint64_t>(std::floor(0.02 * rate));
    for (Band const& band : bands) {
        if (band.value == band.last) continue;
        dsp::BiquadCoefficients const c =
            dsp::designBiquad(band.shape, rate, band.frequency, band.q, band.value);
        if (band.last < -99.0f || glide == 0)
            band.filter.setCoefficients(c);
        else
            band.filter.glideCoefficients(c, glide);
        band.last = band.value;
    }
}

void NeuralAmp::process(ProcessContext& context) noexcept {
    AudioBlock const out = context.output;
    if (out.channelCount == 0 || out.frameCount == 0) return;
    // Longer blocks than prepared are not supported; what does not fit is silence rather
    // than a write past the lanes.
    std::uint64_t const n = std::min(out.frameCount, scratch.frameCount());
    float* const first = out.channel(0);
    std::fill(first + n, first + out.frameCount, 0.0f);

    // Lane A: the input after its level. Samples that are not numbers become silence
    // here, before a network or filter can keep them.
    LinearRamp& inputRamp = params.input.ramp;
    float inputGain = dsp::dbToGain(inputRamp.value());
    for (std::uint64_t i = 0; i < n; ++i) {
        if (inputRamp.remaining > 0) inputGain = dsp::dbToGain(inputRamp.next());
        float const x = context.input.channelCount > 0 ? context.input.channel(0)[i] : 0.0f;
        laneA[i] = std::isfinite(x) ? x * inputGain : 0.0f;
    }
    delayDry(laneA, laneB, n);

    bool const even = params.even.get() >= 0.5f;
    if (current != nullptr)
        play(*current, laneA, first, n, even);
    else
        std::copy_n(laneB, n, first);

    if (crossfadeLeft > 0) {
        if (previous != nullptr)
            play(*previous, laneA, laneC, n, even);
        else
            std::copy_n(laneB, n, laneC);
        float const length = static_cast<float>(crossfadeLength);
        for (std::uint64_t i = 0; i < n; ++i) {
            float const t = crossfadeLeft > 0 ? static_cast<float>(crossfadeLeft) / length : 0.0f;
            first[i] = (1.0f - t) * first[i] + t * laneC[i];
            if (crossfadeLeft > 0) --crossfadeLeft;
        }
    }

    designTone();
    LinearRamp& outputRamp = params.output.ramp;
    float outputGain = dsp::dbToGain(outputRamp.value());
    for (std::uint64_t i = 0; i < n; ++i) {
        float y = bass.processSample(first[i]);
        y = middle.processSample(y);
        y = treble.processSample(y);
        if (outputRamp.remaining > 0) outputGain = dsp::dbToGain(outputRamp.next());
        first[i] = y * outputGain;
    }

    for (std::uint64_t c = 1; c < out.channelCount; ++c) std::copy_n(first, out.frameCount, out.channel(c));
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::NeuralAmp)
