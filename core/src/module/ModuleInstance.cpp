#include "kv/module/ModuleInstance.h"

#include "kv/rt/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kv {

namespace {

constexpr double bypassFadeSeconds = 0.01;
/// A reported tail longer than this is cut: nothing should ring on for minutes.
constexpr double longestTailSeconds = 60.0;

/// round(seconds × rate), halves away from zero, and 0 for anything not positive.
std::uint64_t samplesFor(double seconds, double rate) noexcept {
    double const samples = std::round(seconds * rate);
    if (!(samples > 0.0)) return 0;
    if (samples >= 1.8e19) return UINT64_MAX;
    return static_cast<std::uint64_t>(samples);
}

}  // namespace

ModuleInstance::ModuleInstance(ModuleInfo const& info, std::shared_ptr<void const> holder)
    : moduleInfo(info),
      infoHolder(std::move(holder)),
      bypass({.id = "bypass", .name = "Bypass"}),
      mix({.id = "mix",
           .name = "Mix",
           .defaultValue = 1,
           .unit = ParamUnit::percent,
           .smoothingSeconds = 0.02}) {
    bypassFade.jumpTo(1.0f);
}

ModuleInstance::~ModuleInstance() = default;

void ModuleInstance::read(std::span<float>) const {}
std::vector<std::byte> ModuleInstance::saveState() {
    return {};
}
bool ModuleInstance::loadState(std::span<std::byte const>) {
    return false;
}
bool ModuleInstance::requestHeldAudio() {
    return false;
}
std::optional<HeldAudio> ModuleInstance::takeHeldAudio() {
    return std::nullopt;
}
void ModuleInstance::setAsset(std::uint64_t, std::shared_ptr<Asset const>) {}
void ModuleInstance::refreshAssets() {}
void ModuleInstance::collectAssets() {}
void ModuleInstance::finishAssets() {}
std::uint64_t ModuleInstance::assetBuilds() const {
    return 0;
}
void ModuleInstance::takeAssetsNow() {}
void ModuleInstance::adoptAssets() noexcept {}

void ModuleInstance::setModuleParams(ParamList list) {
    paramList = std::move(list);
    paramList.append(&bypass);
    if (moduleInfo.mixControl) paramList.append(&mix);
}

void ModuleInstance::setInfo(ModuleInfo const& newInfo, std::shared_ptr<void const> newHolder) {
    moduleInfo = newInfo;
    infoHolder = std::move(newHolder);
}

void ModuleInstance::prepare(ProcessSpec const& spec) {
    for (Param* p : paramList) {
        p->ramp.setLength(samplesFor(p->smoothingSeconds, spec.sampleRate));
        p->ramp.jumpTo(p->get());
    }
    bypassFade.setLength(samplesFor(bypassFadeSeconds, spec.sampleRate));
    bypassFade.jumpTo(bypassState());
    active = bypass.get() < 0.5f;

    prepareModule(spec);
    cachedLatency = latencySamples();

    sampleRate = spec.sampleRate;
    tailRemaining = 0;
    if (moduleInfo.tailsOnBypass) {
        std::uint64_t const channels =
            std::max(spec.inputChannels, moduleInfo.inputBuses * moduleInfo.inputChannels);
        tailInput.setSize(channels, spec.maxBlockFrames);
        tailGains.assign(spec.maxBlockFrames, 0.0f);
    }
    dryPath.prepare(std::min(moduleInfo.inputChannels, spec.inputChannels), spec.maxBlockFrames,
                    cachedLatency);
}

void ModuleInstance::reset() noexcept {
    for (Param* p : paramList) p->ramp.jumpTo(p->get());
    resetModule();
    dryPath.reset();
    if (tailInput.data != nullptr) std::memset(tailInput.data, 0, tailInput.sampleCount * sizeof(float));
    bypassFade.jumpTo(bypassState());
    active = bypass.get() < 0.5f;
}

void ModuleInstance::setTiming(bool on) noexcept {
    if (on && !timing.load(std::memory_order_relaxed)) {
        elapsedNanoseconds.store(0);
        framesProcessed.store(0);
    }
    timing.store(on);
}

void ModuleInstance::process(ProcessContext& context) noexcept {
    if (!timing.load(std::memory_order_relaxed)) {
        processUntimed(context);
        return;
    }
    std::int64_t const t0 = rt::nowNanoseconds();
    processUntimed(context);
    std::int64_t const t1 = rt::nowNanoseconds();
    elapsedNanoseconds.fetch_add(t1 > t0 ? static_cast<std::uint64_t>(t1 - t0) : 0,
                                 std::memory_order_relaxed);
    framesProcessed.fetch_add(context.output.frameCount, std::memory_order_relaxed);
}

void ModuleInstance::processUntimed(ProcessContext& context) noexcept {
    // A block of no frames changes nothing, not even the ramps.
    if (context.output.frameCount == 0) return;

    // retarget leaves a ramp alone when its target is unchanged.
    for (Param* p : paramList) p->ramp.retarget(p->get());
    bypassFade.retarget(bypassState());

    if (moduleInfo.tailsOnBypass) {
        processWithTail(context);
        return;
    }

    if (fullyBypassed()) {
        writeDry(context.output, dryPath.capture(context.input));
        active = false;
        adoptAssets();
        return;
    }
    if (!active) {
        // Back from full bypass: start from clean state rather than from whatever the
        // module held when it was switched out.
        resetModule();
        active = true;
    }
    bool const blending =
        bypassFade.running() || (moduleInfo.mixControl && (mix.ramp.running() || mix.ramp.target < 1.0f));
    if (blending) {
        // Captured before the module runs: it may overwrite the input in place.
        ConstAudioBlock const dry = dryPath.capture(context.input);
        processModule(context);
        blend(context.output, dry);
        return;
    }
    // Keep the delay line current for a later bypass or mix change.
    if (cachedLatency != 0) (void)dryPath.capture(context.input);
    processModule(context);
}

void ModuleInstance::processWithTail(ProcessContext& context) noexcept {
    AudioBlock const out = context.output;
    ConstAudioBlock const input = context.input;
    std::uint64_t const n = std::min<std::uint64_t>(tailGains.size(), out.frameCount);
    std::uint64_t const tailChannels = std::min(tailInput.channelCount(), input.channelCount);
    std::uint64_t const tailFrames = std::min(tailInput.frameCount(), n);
    ConstAudioBlock const fed{const_cast<float const* const*>(tailInput.channels.data()), tailChannels, 0,
                              tailFrames};

    ConstAudioBlock const dry = dryPath.capture(input);
    std::uint64_t const dryFrames = std::min(n, dry.frameCount);

    if (fullyBypassed()) {
        if (tailRemaining == 0) {
            writeDry(out, dry);
            active = false;
            adoptAssets();
            return;
        }
        // Ringing: the module hears silence and its tail sounds over the full dry signal.
        for (std::uint64_t c = 0; c < tailChannels; ++c) std::fill_n(tailInput.channel(c), tailFrames, 0.0f);
        processFed(context, fed);
        tailRemaining = tailRemaining > n ? tailRemaining - n : 0;
        if (dry.channelCount == 0) return;
        for (std::uint64_t c = 0; c < out.channelCount; ++c) {
            float* const o = out.channel(c);
            float const* const d = dry.channel(dryChannelFor(c, dry.channelCount));
            for (std::uint64_t i = 0; i < dryFrames; ++i) o[i] += d[i];
        }
        return;
    }

    if (!active) {
        resetModule();
        active = true;
    }
    // Recomputed on every block that is not fully bypassed, so the count starts once the
    // fade-out has finished.
    // A tail that is not a positive number (NaN from a broken module) rings for nothing.
    double const reported = tailSeconds();
    double const tail = reported > 0.0 ? std::min(longestTailSeconds, reported) : 0.0;
    double const ringSamples = std::ceil(tail * sampleRate);
    tailRemaining =
        ringSamples > 0.0 ? (ringSamples < 1.8e19 ? static_cast<std::uint64_t>(ringSamples) : UINT64_MAX) : 0;

    if (!bypassFade.running()) {
        processModule(context);
        return;
    }
    // Fading: the module's input fades while the dry signal fades the other way; the
    // module's own output is never faded, so echoes already under way ring on untouched.
    std::uint64_t const inputFrames = std::min(n, input.frameCount);
    for (std::uint64_t i = 0; i < n; ++i) {
        float const g = bypassFade.next();
        tailGains[i] = g;
        if (i >= tailFrames) continue;
        for (std::uint64_t c = 0; c < tailChannels; ++c)
            tailInput.channel(c)[i] = i < inputFrames ? input.channel(c)[i] * g : 0.0f;
    }
    processFed(context, fed);
    if (dry.channelCount == 0) return;
    for (std::uint64_t c = 0; c < out.channelCount; ++c) {
        float* const o = out.channel(c);
        float const* const d = dry.channel(dryChannelFor(c, dry.channelCount));
        for (std::uint64_t i = 0; i < dryFrames; ++i) o[i] += (1.0f - tailGains[i]) * d[i];
    }
}

void ModuleInstance::blend(AudioBlock out, ConstAudioBlock dry) noexcept {
    // In chunks: the wet gains of a chunk first (both ramps stepped once per frame, in
    // frame order, also when there are no channels), then each channel in a plain loop.
    // The ramps are stepped in local copies, so their state stays in registers rather
    // than going through memory on every frame.
    constexpr std::uint64_t chunk = 64;
    float wet[chunk];
    LinearRamp fade = bypassFade;
    LinearRamp mixRamp = mix.ramp;
    bool const mixing = moduleInfo.mixControl;
    for (std::uint64_t start = 0; start < out.frameCount; start += chunk) {
        std::uint64_t const n = std::min(chunk, out.frameCount - start);
        for (std::uint64_t i = 0; i < n; ++i) {
            float const g = fade.next();
            wet[i] = mixing ? g * mixRamp.next() : g;
        }
        std::uint64_t const dryFrames =
            dry.channelCount == 0 || start >= dry.frameCount ? 0 : std::min(n, dry.frameCount - start);
        for (std::uint64_t c = 0; c < out.channelCount; ++c) {
            float* const o = out.channel(c) + start;
            float const* const d =
                dryFrames == 0 ? nullptr : dry.channel(dryChannelFor(c, dry.channelCount)) + start;
            for (std::uint64_t i = 0; i < dryFrames; ++i) o[i] = o[i] * wet[i] + d[i] * (1.0f - wet[i]);
            for (std::uint64_t i = dryFrames; i < n; ++i) o[i] *= wet[i];
        }
    }
    bypassFade = fade;
    if (mixing) mix.ramp = mixRamp;
}

void ModuleInstance::writeDry(AudioBlock out, ConstAudioBlock dry) const noexcept {
    std::uint64_t const frames = dry.channelCount == 0 ? 0 : std::min(out.frameCount, dry.frameCount);
    for (std::uint64_t c = 0; c < out.channelCount; ++c) {
        float* const o = out.channel(c);
        if (frames > 0) std::copy_n(dry.channel(dryChannelFor(c, dry.channelCount)), frames, o);
        std::fill(o + frames, o + out.frameCount, 0.0f);
    }
}

std::uint64_t ModuleInstance::dryChannelFor(std::uint64_t channel, std::uint64_t dryChannels) const noexcept {
    if (dryChannels == 0) return 0;
    std::uint64_t const perBus = std::max<std::uint64_t>(1, moduleInfo.outputChannels);
    return std::min(dryChannels - 1, channel % perBus);
}

void ModuleInstance::processFed(ProcessContext& context, ConstAudioBlock input) noexcept {
    ProcessContext fed = context;
    fed.input = input;
    processModule(fed);
}

}  // namespace kv
