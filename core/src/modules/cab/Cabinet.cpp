/*
 * Convolves a stereo signal with up to two loaded responses, gives each its own level, polarity,
 * balance and short delay, mixes them, and applies a low and a high cut to the mix. Kernels are
 * made in load and put into a slot by use, which starts a crossfade; prepare must have sized the
 * buffers before process runs. process cleans the input, cuts it into pieces of at most maxBlock
 * frames, and either copies them or hands them to render. While anything glides, render works
 * sample by sample; otherwise renderSteady does the same sum in block loops. Both leave the delay
 * rings, write indices and filters in the same form, so the path may change from piece to piece.
 */
#include "kv/modules/cab/Cabinet.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "kv/assets/AudioAsset.h"
#include "kv/cab/CabModelAsset.h"
#include "kv/dsp/ConvolutionKernel.h"
#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"

namespace kv::modules {
namespace {

// A second-order section with a Q of 1/√2, about 0.707, is the Butterworth case: flat in the
// passband and 3 dB down at the cutoff.
constexpr double butterworthQ = std::numbers::sqrt2 / 2.0;

bool isUsableRate(double rate) noexcept {
    return std::isfinite(rate) && rate > 0.0;
}

/// floor(seconds × rate) samples; 0 for a rate that is not usable.
std::uint64_t framesIn(double seconds, double rate) noexcept {
    // The test comes first because converting a NaN, a negative or an infinite double to an
    // unsigned integer is undefined. At 44100 Hz, 0.003 s is 132.3 and gives 132.
    return isUsableRate(rate) ? static_cast<std::uint64_t>(std::floor(seconds * rate)) : 0;
}

}  // namespace

ModuleInfo const Cabinet::info{
    .id = "core.cab.cabinet",
    .version = 1,
    .name = "Cabinet",
    .category = "cab",
    .tags = tags,
    .description = "A speaker cabinet from an impulse response or a cab model; two can be blended.",
    .inputChannels = 2,
    .outputChannels = 2,
    .face = "faces/cabinet.gear.json",
    .slots = slots,
    .listed = true,
};

// Trims, shortens, fades and then scales, in that order, so that the energy is measured on exactly
// the samples that will be played. The result has at least one channel, and a response without
// sound gives a single zero sample.
AudioBuffer Cabinet::fitImpulseResponse(ConstAudioBlock response, double sampleRate) {
    std::uint64_t const channels = response.channelCount;
    std::uint64_t const frames = channels > 0 ? response.frameCount : 0;
    // Samples are read through this lambda so that a NaN or an infinity counts as 0; one of them
    // would otherwise spoil the peak, the energy and with it the scale of the whole kernel.
    auto sampleAt = [&](std::uint64_t c, std::uint64_t j) {
        float const x = response.channel(c)[j];
        return std::isfinite(x) ? x : 0.0f;
    };

    // Keep everything down to −80 dB below the peak: below that a guitar cab's decay is
    // inaudible, and convolving silence only costs time.
    float peak = 0.0f;
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t j = 0; j < frames; ++j) peak = std::max(peak, std::abs(sampleAt(c, j)));
    // A factor of 1e-4 is −80 dB: a peak of 0.5 gives 5e-5. The comparison below is strict, so an
    // all-zero response, whose threshold is 0, leaves trimmed at 0.
    float const threshold = 1e-4f * peak;
    std::uint64_t trimmed = 0;
    // Each channel is searched from its end down to the longest length found so far, so trimmed
    // becomes the largest over all channels and they stay equally long. It is a count, one past
    // the last sample kept.
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t j = frames; j > trimmed; --j)
            if (std::abs(sampleAt(c, j - 1)) > threshold) {
                trimmed = j;
                break;
            }

    // Without a usable rate a second has no length in samples, so the cap falls back to the whole
    // response.
    std::uint64_t const oneSecond = isUsableRate(sampleRate) ? framesIn(1.0, sampleRate) : frames;
    std::uint64_t const length = trimmed == 0 ? 1 : std::min({frames, oneSecond, trimmed});
    AudioBuffer kernel(std::max<std::uint64_t>(channels, 1), length);
    if (trimmed == 0) return kernel;  // nothing audible: one silent sample
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t j = 0; j < length; ++j) kernel.channel(c)[j] = sampleAt(c, j);

    // A response cut at one second would end in a step; a raised-cosine fade to exactly 0
    // over its last samples keeps the cut from clicking.
    if (trimmed > oneSecond) {
        // At most a quarter of the kernel is faded. Below four samples the fade is 0 frames long,
        // the loop does not run, and the division by fade is never reached.
        std::uint64_t const fade = std::min<std::uint64_t>(length / 4, 256);
        for (std::uint64_t j = length - fade; j < length; ++j) {
            // The phase runs from 1/fade at the first faded sample to exactly 1 at the last, where
            // the gain is 0.5 · (1 − 1) = 0. Adding fade before subtracting length keeps the
            // unsigned sum from dropping below zero.
            double const phase = static_cast<double>(fade + j - length + 1) / static_cast<double>(fade);
            auto const gain = static_cast<float>(0.5 * (1.0 + std::cos(std::numbers::pi * phase)));
            for (std::uint64_t c = 0; c < channels; ++c) kernel.channel(c)[j] *= gain;
        }
    }

    // Every response carries the same energy per channel, so that switching cabs keeps the
    // level; 48000 / rate keeps that level the same at every rate.
    double energy = 0.0;
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t j = 0; j < length; ++j)
            energy += static_cast<double>(kernel.channel(c)[j]) * kernel.channel(c)[j];
    // The early return above guarantees at least one channel here. The mean over channels leads to
    // one common scale, so a stereo response keeps its balance between left and right.
    energy /= static_cast<double>(channels);
    if (energy > 0.0) {
        // The same response sampled at twice the rate has twice as many samples, each half as high
        // for the same gain, and so half the sum of squares. At 96000 Hz the energy wanted is
        // therefore 0.5, at 48000 Hz it is 1.
        double const wanted = isUsableRate(sampleRate) ? 48000.0 / sampleRate : 1.0;
        auto const scale = static_cast<float>(std::sqrt(wanted / energy));
        for (std::uint64_t c = 0; c < channels; ++c)
            for (std::uint64_t j = 0; j < length; ++j) kernel.channel(c)[j] *= scale;
    }
    return kernel;
}

// Builds what use later puts into a slot, choosing by the asset's dynamic type. An asset that is
// neither audio nor a cab model, or a null one, gives a null result.
std::unique_ptr<Cabinet::Loaded> Cabinet::load(AssetContext<Params> const& context) {
    double const rate = context.spec != nullptr ? context.spec->sampleRate : 48000.0;
    std::shared_ptr<dsp::ConvolutionKernel const> kernel;
    if (auto const* audio = dynamic_cast<AudioAsset const*>(context.asset)) {
        AudioBuffer const fitted = fitImpulseResponse(audio->audio.block(), rate);
        kernel = std::make_shared<dsp::ConvolutionKernel const>(fitted.block());
    } else if (auto const* model = dynamic_cast<kv::cab::CabModelAsset const*>(context.asset)) {
        Params const& p = *context.params;
        // The microphone settings are baked into the rendered kernel, so moving them has no effect
        // on a kernel already loaded; it takes another load. Slot 0 reads the A settings and any
        // other slot the B settings.
        bool const slotA = context.slot == 0;
        kv::cab::MicPlacement const mic{.position = (slotA ? p.micPositionA : p.micPositionB).get(),
                                        .distance = (slotA ? p.micDistanceA : p.micDistanceB).get()};
        // A rendered model goes into the kernel as it is, without the trimming and level matching
        // of fitImpulseResponse.
        std::vector<float> response = kv::cab::renderCab(model->model, mic, rate);
        float const* const channel = response.data();
        kernel =
            std::make_shared<dsp::ConvolutionKernel const>(ConstAudioBlock{&channel, 1, 0, response.size()});
    } else {
        return nullptr;
    }
    auto loaded = std::make_unique<Loaded>();
    // The length has to be read before the kernel pointer is moved into the convolver, which
    // leaves the pointer here null.
    loaded->kernelFrames = kernel->frames;
    // A mono response feeds both sides: channel j plays kernel channel j modulo its count.
    loaded->convolver.prepare(std::move(kernel), 2);
    return loaded;
}

void Cabinet::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    // At least 1, because process advances by pieces of at most maxBlock frames and would never
    // finish with pieces of 0.
    maxBlock = std::max<std::uint64_t>(1, spec.maxBlockFrames);
    // 30 ms, or 1440 frames at 48000 Hz. convolveSlot divides by this length, so it may not be 0.
    crossfadeLength = std::max<std::uint64_t>(1, framesIn(0.03, sampleRate));
    passThrough.setLength(framesIn(0.03, sampleRate));
    passThrough.jumpTo(passThrough.target);
    scratchA.setSize(2, maxBlock);
    scratchB.setSize(2, maxBlock);
    scratchFade.setSize(2, maxBlock);
    cleanScratch.setSize(2, maxBlock);
    sumScratch.setSize(2, maxBlock);
    std::uint64_t const threeMs = framesIn(0.003, sampleRate);
    // renderSteady lays longestDelay + 1 = threeMs + 2 older samples in front of a block of up to
    // maxBlock frames, and this is exactly that sum. The sizes must change together.
    delayScratch.setSize(2, threeMs + 2 + maxBlock);
    for (Slot& slot : cabs) {
        // A power of two lets the index wrap with a mask. At 48000 Hz threeMs is 144, so 148
        // rounds up to 256 and the mask is 255. The longest delay, 145 frames, also reads the
        // sample 146 back to interpolate, which still lies in the ring.
        std::uint64_t const size = std::bit_ceil(threeMs + 4);
        slot.left.assign(size, 0.0f);
        slot.right.assign(size, 0.0f);
        slot.mask = size - 1;
        slot.longestDelay = threeMs + 1;
        slot.polarity.setLength(framesIn(0.005, sampleRate));
    }
    reset();
}

void Cabinet::reset() noexcept {
    for (Slot& slot : cabs) {
        if (slot.current != nullptr) slot.current->convolver.reset();
        if (slot.previous != nullptr) slot.previous->convolver.reset();
        // With no crossfade left, convolveSlot returns before it touches the previous convolver,
        // so previous can stay set without being heard.
        slot.crossfadeLeft = 0;
        std::fill(slot.left.begin(), slot.left.end(), 0.0f);
        std::fill(slot.right.begin(), slot.right.end(), 0.0f);
        slot.writeIndex = 0;
    }
    cabs[0].polarity.jumpTo(1.0f);
    cabs[1].polarity.jumpTo(params.invertB.get() >= 0.5f ? -1.0f : 1.0f);
    bool const noCab = cabs[0].current == nullptr && cabs[1].current == nullptr;
    // After a reset the dry path starts at its goal instead of fading: full when both slots are
    // empty, silent otherwise.
    passThrough.jumpTo(noCab ? 1.0f : 0.0f);
    for (auto* filters : {&lowCutFilters, &highCutFilters})
        for (dsp::Biquad& filter : *filters) filter.reset();
    designFilters(false);
}

// Puts a loaded cab, or null for none, into a slot and starts the fade from the one before. The
// slot keeps plain pointers and convolveSlot reads previous until the fade ends, so the replaced
// object must live at least that long. A call during a fade drops the cab that was fading out and
// starts a full fade from the current one.
void Cabinet::use(std::uint64_t slotIndex, Loaded* loaded) noexcept {
    if (slotIndex >= cabs.size()) return;
    Slot& slot = cabs[slotIndex];
    slot.previous = slot.current;
    slot.current = loaded;
    if (loaded != nullptr) loaded->convolver.reset();
    // Going from empty to empty needs no fade; if either side has a cab, the other fades against
    // it or against silence.
    slot.crossfadeLeft = slot.previous != nullptr || slot.current != nullptr ? crossfadeLength : 0;
}

void Cabinet::designFilters(bool glide) noexcept {
    float const lowCut = params.lowCut.ramp.value();
    float const highCut = params.highCut.ramp.value();
    // The ends of the knobs mean off: a low cut at 20 Hz or below and a high cut at 20 kHz or
    // above are skipped by applyCuts, though their coefficients are still designed.
    bool const lowOn = lowCut > 20.0f;
    bool const highOn = highCut < 20000.0f;
    // A low cut that has just been switched on starts from the bypassed filter's stale
    // coefficients; gliding from there would sweep audibly, so it starts at its setting.
    if (lowOn && !lowCutActive) glide = false;
    auto const highPass =
        dsp::designBiquad(dsp::BiquadShape::highPass, sampleRate, lowCut, butterworthQ, 0.0);
    auto const lowPass = dsp::designBiquad(dsp::BiquadShape::lowPass, sampleRate, highCut, butterworthQ, 0.0);
    // A quarter of the crossfade, 360 frames or 7.5 ms at 48000 Hz. One length serves both
    // filters, so a low cut that has just been switched on makes the high cut jump to its setting
    // too.
    std::uint64_t const glideFrames = glide && crossfadeLength > 3 ? crossfadeLength / 4 : 0;
    for (dsp::Biquad& filter : lowCutFilters) filter.glideCoefficients(highPass, glideFrames);
    for (dsp::Biquad& filter : highCutFilters) filter.glideCoefficients(lowPass, glideFrames);
    // process compares the knobs with these two values and designs again only when one differs.
    designedLowCut = lowCut;
    designedHighCut = highCut;
    lowCutActive = lowOn;
    highCutActive = highOn;
}

// Writes the slot's current cab to scratch and, during a crossfade, mixes in the previous one.
// Both convolvers get the same input, so the old cab goes on sounding naturally while it fades.
void Cabinet::convolveSlot(Slot& slot, ConstAudioBlock input, AudioBuffer& scratch,
                           std::uint64_t frames) noexcept {
    AudioBlock const out = scratchBlock(scratch, frames);
    if (slot.current != nullptr) {
        slot.current->convolver.process(input, out);
    } else {
        for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(out.channel(c), frames, 0.0f);
    }
    if (slot.crossfadeLeft == 0) return;

    // Both slots can use this one buffer because each call has mixed it into its own scratch
    // before the next begins.
    AudioBlock const fading = scratchBlock(scratchFade, frames);
    if (slot.previous != nullptr) {
        slot.previous->convolver.process(input, fading);
    } else {
        for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(fading.channel(c), frames, 0.0f);
    }
    auto const length = static_cast<double>(crossfadeLength);
    for (std::uint64_t i = 0; i < frames; ++i) {
        // The weight of the old cab falls linearly: with a length of 1440 it is 1 at the first
        // frame, 0.5 when 720 are left, and 0 once the fade has ended within the block.
        auto const w = static_cast<float>(static_cast<double>(slot.crossfadeLeft) / length);
        for (std::uint64_t c = 0; c < 2; ++c) {
            float& o = out.channel(c)[i];
            o += (fading.channel(c)[i] - o) * w;
        }
        // The counter is unsigned, so without the test it would wrap round when a fade ends before
        // the block does.
        if (slot.crossfadeLeft > 0) --slot.crossfadeLeft;
    }
}

// Returns a view of member buffers that holds only until the next call. It always has two
// channels, and input channels after the second are ignored. Because the samples are copied, the
// caller may overwrite the input through the output afterwards.
ConstAudioBlock Cabinet::cleanInput(ConstAudioBlock input, std::uint64_t offset,
                                    std::uint64_t frames) noexcept {
    // A one-channel input feeds both sides from one cleaned copy: the convolvers see the
    // same samples on both channels without comparing them.
    std::uint64_t const copies = input.channelCount == 1 ? 1 : 2;
    for (std::uint64_t c = 0; c < copies; ++c) {
        float* const to = cleanScratch.channel(c);
        if (input.channelCount == 0) {
            std::fill_n(to, frames, 0.0f);
            continue;
        }
        float const* const from = input.channel(c) + offset;
        // A NaN or an infinity would stay in a convolver's history for a whole second.
        for (std::uint64_t i = 0; i < frames; ++i) to[i] = std::isfinite(from[i]) ? from[i] : 0.0f;
    }
    // With one copy, copies − 1 is 0 and both sides point to the same channel; with two they point
    // to channels 0 and 1.
    cleanChannels = {cleanScratch.channel(0), cleanScratch.channel(copies - 1)};
    return {cleanChannels.data(), 2, 0, frames};
}

void Cabinet::process(ProcessContext& context) noexcept {
    AudioBlock const out = context.output;
    std::uint64_t const frames = out.frameCount;
    if (out.channelCount == 0 || frames == 0) return;
    ConstAudioBlock const in = context.input;
    // No input channels at all count as silence.
    std::uint64_t const inputFrames = in.channelCount > 0 ? std::min(frames, in.frameCount) : frames;

    bool const noCab = cabs[0].current == nullptr && cabs[1].current == nullptr;
    // The dry signal fades in when the last cab leaves and out when the first arrives, alongside
    // the slots' own crossfades.
    passThrough.retarget(noCab ? 1.0f : 0.0f);
    // Nothing to play: a plain copy that steps no smoothing and no glide.
    bool const copyOnly =
        cabs[0].crossfadeLeft == 0 && cabs[1].crossfadeLeft == 0 && noCab && !passThrough.running();
    if (!copyOnly) {
        // The cuts are checked once per call and not per sample, so a moving knob arrives in
        // steps; the glide in designFilters smooths them. While copying, this is skipped, and the
        // comparison catches up once there is something to render.
        if (params.lowCut.ramp.value() != designedLowCut || params.highCut.ramp.value() != designedHighCut)
            designFilters(true);
        cabs[1].polarity.retarget(params.invertB.get() >= 0.5f ? -1.0f : 1.0f);
    }
    std::uint64_t const sides = std::min<std::uint64_t>(out.channelCount, 2);
    for (std::uint64_t done = 0; done < inputFrames;) {
        // With maxBlock at 512, a call of 1200 frames runs as 512, 512 and 176, so no piece
        // outgrows the scratch buffers.
        std::uint64_t const piece = std::min(inputFrames - done, maxBlock);
        // A one-channel input feeds both sides.
        ConstAudioBlock const clean = cleanInput(in, done, piece);
        if (copyOnly) {
            for (std::uint64_t c = 0; c < sides; ++c)
                std::copy_n(clean.channel(c), piece, out.channel(c) + done);
        } else {
            render(clean, out.subBlock(done, piece));
        }
        done += piece;
    }
    // The first two channels are silenced only after the end of a shorter input; channels from the
    // third on are silenced completely.
    for (std::uint64_t c = 0; c < out.channelCount; ++c)
        std::fill(out.channel(c) + (c < 2 ? inputFrames : 0), out.channel(c) + frames, 0.0f);
}

// Index 0 is the left filter and 1 the right, since each carries its own signal history. Only the
// cab mix passes through here, so the dry signal stays uncut.
void Cabinet::applyCuts(float& left, float& right) noexcept {
    if (highCutActive) {
        left = highCutFilters[0].processSample(left);
        right = highCutFilters[1].processSample(right);
    }
    if (lowCutActive) {
        left = lowCutFilters[0].processSample(left);
        right = lowCutFilters[1].processSample(right);
    }
}

// Tells whether each value that render would step per sample stands still, which renderSteady
// relies on. The cut knobs are not in the list because both paths run the filters sample by sample
// through applyCuts.
bool Cabinet::isSteady() const noexcept {
    Params const& p = params;
    for (Param const* param : {static_cast<Param const*>(&p.blend), static_cast<Param const*>(&p.levelA),
                               static_cast<Param const*>(&p.panA), static_cast<Param const*>(&p.delayA),
                               static_cast<Param const*>(&p.levelB), static_cast<Param const*>(&p.panB),
                               static_cast<Param const*>(&p.delayB)})
        if (param->ramp.running()) return false;
    return !cabs[0].polarity.running() && !cabs[1].polarity.running() && !passThrough.running() &&
           cabs[0].crossfadeLeft == 0 && cabs[1].crossfadeLeft == 0;
}

void Cabinet::render(ConstAudioBlock input, AudioBlock output) noexcept {
    std::uint64_t const frames = output.frameCount;
    // Asked anew for each piece, so a glide that ends in one piece lets the next take the block
    // path.
    if (isSteady()) {
        renderSteady(input, output);
        return;
    }
    convolveSlot(cabs[0], input, scratchA, frames);
    convolveSlot(cabs[1], input, scratchB, frames);

    struct SlotParams {
        Param& level;
        Param& balance;
        Param& delay;
        AudioBuffer& scratch;
    };
    std::array<SlotParams, 2> const slotParams{{{params.levelA, params.panA, params.delayA, scratchA},
                                                {params.levelB, params.panB, params.delayB, scratchB}}};
    double const framesPerMs = isUsableRate(sampleRate) ? sampleRate * 0.001 : 0.0;
    float* const left = output.channel(0);
    float* const right = output.channelCount >= 2 ? output.channel(1) : nullptr;
    float const* const dryLeft = input.channel(0);
    float const* const dryRight = input.channel(1);

    for (std::uint64_t i = 0; i < frames; ++i) {
        float const blend = params.blend.ramp.next();
        // The weights sum to 1: a blend of 0 plays only slot A, 1 only slot B, and 0.25 gives 0.75
        // and 0.25.
        std::array<float, 2> const weights{1.0f - blend, blend};
        double sumLeft = 0.0, sumRight = 0.0;
        for (std::size_t s = 0; s < cabs.size(); ++s) {
            Slot& slot = cabs[s];
            SlotParams const& p = slotParams[s];
            float const levelDb = p.level.ramp.next();
            // The gain is converted from decibels only when the level changes. The slot keeps the
            // pair, and renderSteady uses the same one.
            if (levelDb != slot.levelDb) {
                slot.levelDb = levelDb;
                slot.gain = static_cast<float>(dsp::dbToGain(static_cast<double>(levelDb), -100.0));
            }
            float const polarity = slot.polarity.next();
            float const balance = p.balance.ramp.next();
            float const delayMs = p.delay.ramp.next();

            // The index moves before the write, so between samples it points to the newest one.
            // renderSteady depends on this too.
            slot.writeIndex = (slot.writeIndex + 1) & slot.mask;
            slot.left[slot.writeIndex] = p.scratch.channel(0)[i];
            slot.right[slot.writeIndex] = p.scratch.channel(1)[i];
            // The clamp keeps both reads below within the ring. At 44100 Hz, 1.5 ms is 66.15
            // frames: whole is 66 and fraction 0.15, so the result is 0.85 of the sample 66 back
            // plus 0.15 of the one 67 back.
            double const d = std::clamp(static_cast<double>(delayMs) * framesPerMs, 0.0,
                                        static_cast<double>(slot.longestDelay));
            auto const whole = static_cast<std::uint64_t>(d);
            auto const fraction = static_cast<float>(d - static_cast<double>(whole));
            // The unsigned difference may wrap, and the mask puts it right: index 2 less 5 with a
            // mask of 255 gives 253.
            std::uint64_t const at = (slot.writeIndex - whole) & slot.mask;
            std::uint64_t const before = (at - 1) & slot.mask;
            float const delayedLeft = slot.left[at] + (slot.left[before] - slot.left[at]) * fraction;
            float const delayedRight = slot.right[at] + (slot.right[before] - slot.right[at]) * fraction;

            float const g = slot.gain * polarity * weights[s];
            // Balance only turns the far side down: 0.5 leaves the right at 1 and halves the left,
            // and 0 leaves both at 1.
            sumLeft += g * delayedLeft * std::min(1.0f, 1.0f - balance);
            sumRight += g * delayedRight * std::min(1.0f, 1.0f + balance);
        }
        auto l = static_cast<float>(sumLeft);
        auto r = static_cast<float>(sumRight);
        applyCuts(l, r);
        float const dry = passThrough.next();
        // Read both dry samples before writing: the output may be the input's channels.
        float const inLeft = dryLeft[i];
        float const inRight = dryRight[i];
        left[i] = inLeft * dry + l;
        if (right != nullptr) right[i] = inRight * dry + r;
    }
}

// Requires isSteady: it reads each ramp's value without stepping it and never plays a slot's
// previous cab.
void Cabinet::renderSteady(ConstAudioBlock input, AudioBlock output) noexcept {
    std::uint64_t const frames = output.frameCount;
    float const blend = params.blend.ramp.value();
    std::array<float, 2> const weights{1.0f - blend, blend};
    std::array<FloatParam const*, 2> const levels{&params.levelA, &params.levelB};
    std::array<FloatParam const*, 2> const balances{&params.panA, &params.panB};
    std::array<FloatParam const*, 2> const delays{&params.delayA, &params.delayB};
    std::array<AudioBuffer*, 2> const scratches{&scratchA, &scratchB};
    double const framesPerMs = isUsableRate(sampleRate) ? sampleRate * 0.001 : 0.0;
    // Each side's sum builds in its output channel (the right in a scratch when there is none).
    std::array<float*, 2> const sums{output.channel(0),
                                     output.channelCount >= 2 ? output.channel(1) : sumScratch.channel(1)};

    // The first slot that plays overwrites the sums and a later one adds to them, so the output
    // needs no clearing beforehand.
    bool first = true;
    for (std::size_t s = 0; s < cabs.size(); ++s) {
        Slot& slot = cabs[s];
        std::uint64_t const ringSize = slot.mask + 1;
        // An empty slot's output is silence, which its delay ring holds from now on.
        if (slot.current == nullptr) {
            std::fill(slot.left.begin(), slot.left.end(), 0.0f);
            std::fill(slot.right.begin(), slot.right.end(), 0.0f);
            slot.writeIndex = (slot.writeIndex + frames) & slot.mask;
            continue;
        }
        AudioBlock const convolved = scratchBlock(*scratches[s], frames);
        slot.current->convolver.process(input, convolved);

        float const levelDb = levels[s]->ramp.value();
        if (levelDb != slot.levelDb) {
            slot.levelDb = levelDb;
            slot.gain = static_cast<float>(dsp::dbToGain(static_cast<double>(levelDb), -100.0));
        }
        float const g = slot.gain * slot.polarity.value() * weights[s];
        float const balance = balances[s]->ramp.value();
        std::array<float, 2> const sides{std::min(1.0f, 1.0f - balance), std::min(1.0f, 1.0f + balance)};
        double const d = std::clamp(static_cast<double>(delays[s]->ramp.value()) * framesPerMs, 0.0,
                                    static_cast<double>(slot.longestDelay));
        auto const whole = static_cast<std::uint64_t>(d);
        auto const fraction = static_cast<float>(d - static_cast<double>(whole));

        // The ring's last samples, then the block, in one straight line: the delayed reads
        // then need no wrapping. The line's sample `history + i` is the block's sample i.
        // Undelayed, the block itself is read, and the ring only keeps its end.
        std::uint64_t const history = slot.longestDelay + 1;
        bool const undelayed = whole == 0 && fraction == 0.0f;
        for (std::uint64_t c = 0; c < 2; ++c) {
            std::vector<float>& ring = c == 0 ? slot.left : slot.right;
            // The block's last samples (as many as the ring holds) go on from the write
            // index, in at most two straight pieces.
            auto const keepEnd = [&](std::vector<float>& to) {
                // Of a block longer than the ring only the last ringSize samples are stored, as
                // the others would be overwritten anyway.
                std::uint64_t const kept = std::min(frames, ringSize);
                float const* from = convolved.channel(c) + frames - kept;
                // The target is where render would have put the first kept sample. With a ring of
                // 256, an index of 250 and 100 frames, it starts at 251, writes 5 samples up to
                // the end and 95 from 0; the index then becomes 94, the newest sample.
                std::uint64_t at = (slot.writeIndex + 1 + frames - kept) & slot.mask;
                for (std::uint64_t left = kept; left > 0;) {
                    std::uint64_t const piece = std::min(left, ringSize - at);
                    std::copy_n(from, piece, to.begin() + static_cast<std::ptrdiff_t>(at));
                    from += piece;
                    left -= piece;
                    at = 0;
                }
            };
            if (undelayed) {
                float const* const block = convolved.channel(c);
                // The ring is filled even without a delay, so that a delay turned up later finds
                // the recent past in it.
                keepEnd(ring);
                float* const sum = sums[c];
                if (first) {
                    for (std::uint64_t i = 0; i < frames; ++i) sum[i] = g * block[i] * sides[c];
                } else {
                    for (std::uint64_t i = 0; i < frames; ++i) sum[i] += g * block[i] * sides[c];
                }
                continue;
            }
            float* const line = delayScratch.channel(c);
            // The last history sample, at j = history − 1, comes from the write index itself,
            // right before the block. This copy must precede keepEnd, which may overwrite these
            // samples.
            for (std::uint64_t j = 0; j < history; ++j)
                line[j] = ring[(slot.writeIndex + 1 - history + j) & slot.mask];
            std::copy_n(convolved.channel(c), frames, line + history);
            keepEnd(ring);

            // whole is at most longestDelay, one less than history, so the earliest read,
            // before[0], is never ahead of the line's start.
            float const* const at = line + history - whole;
            float const* const before = at - 1;
            float* const sum = sums[c];
            float const side = sides[c];
            if (first) {
                for (std::uint64_t i = 0; i < frames; ++i) sum[i] = g * (at[i] + (before[i] - at[i]) * fraction) * side;
            } else {
                for (std::uint64_t i = 0; i < frames; ++i) sum[i] += g * (at[i] + (before[i] - at[i]) * fraction) * side;
            }
        }
        // Moved only after both channels are done, since each of them reads and writes from the
        // same starting index.
        slot.writeIndex = (slot.writeIndex + frames) & slot.mask;
        first = false;
    }
    // No slot played, so nothing has written the sums yet. process decides on plain copying once
    // per call, so this can happen in a later piece after the last fade has ended.
    if (first) {
        std::fill_n(sums[0], frames, 0.0f);
        std::fill_n(sums[1], frames, 0.0f);
    }

    float* const left = output.channel(0);
    float* const right = output.channelCount >= 2 ? output.channel(1) : nullptr;
    float* const rightSum = sums[1];
    if (highCutActive || lowCutActive) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            applyCuts(left[i], rightSum[i]);
        }
    }
    float const dry = passThrough.value();
    float const* const dryLeft = input.channel(0);
    float const* const dryRight = input.channel(1);
    // The dry input is read after the output has been written. That works because process passes
    // cleanInput's copy, which does not share memory with the output.
    for (std::uint64_t i = 0; i < frames; ++i) left[i] = dryLeft[i] * dry + left[i];
    if (right != nullptr)
        for (std::uint64_t i = 0; i < frames; ++i) right[i] = dryRight[i] * dry + rightSum[i];
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Cabinet)
