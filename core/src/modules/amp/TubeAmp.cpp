#include "kv/modules/amp/TubeAmp.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "kv/base/ProcessorFeatures.h"
#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/amp/KnobLaws.h"

namespace kv::modules {
namespace {

constexpr double butterworthQ = std::numbers::sqrt2 / 2.0;
constexpr double resonanceQ = 0.7;

bool isUsableRate(double rate) noexcept {
    return std::isfinite(rate) && rate > 0.0;
}

/// x² (3 − 2x): a fade whose slope is 0 at both ends, so that neither end clicks.
double smoothstep(double x) noexcept {
    return x * x * (3.0 - 2.0 * x);
}

/// Heads a gain for `value` over `samples` samples, landing exactly on it; at once when
/// samples is 0 or the gain is already there (which also stops a glide under way).
void glideTo(BasicLinearRamp<double>& gain, double value, std::uint64_t samples) noexcept {
    gain.setLength(samples);
    if (value == gain.current)
        gain.jumpTo(value);
    else
        gain.rampTo(value);
}

}  // namespace

ModuleInfo const TubeAmp::info{
    .id = "core.amp.tube",
    .version = 1,
    .name = "Tube Amp",
    .category = "amp",
    .tags = tags,
    .description =
        "A tube amp modelled from its circuit, in twelve voicings from sparkling clean to saturated lead.",
    .inputChannels = 1,
    .outputChannels = 1,
    .face = "faces/tube-amp.gear.json",
    .listed = false,
};

std::uint64_t TubeAmp::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    // Enough headroom above the audio band for the triodes' and the power stage's
    // harmonics to fold back only after the half-band filters have taken them down.
    factor = sampleRate < 88200.0 ? 4 : (sampleRate < 176400.0 ? 2 : 1);
    if (!isUsableRate(sampleRate)) factor = 1;
    oversampledRate = sampleRate * static_cast<double>(factor);
    maxBlock = std::max<std::uint64_t>(1, spec.maxBlockFrames);
    StageRun const processorMost = processorHasAvx512()    ? StageRun::lanesAvx512
                                   : processorHasAvx2Fma() ? StageRun::lanesAvx2
                                                           : StageRun::oneByOne;
    stageRunInUse = std::min(mostStageRun, processorMost);
    loadLine = &dsp::standardPreampLine();
    oversampler.prepare(1, maxBlock, factor, dsp::OversamplingQuality::standard);
    powerStage.prepare(oversampledRate);
    dcBlocker.prepare(sampleRate, 10.0);
    bool const usable = isUsableRate(sampleRate);
    fadeLength =
        usable ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::lround(0.005 * sampleRate))) : 1;
    // The bright shelf's blend crosses 0 … 1 in 20 ms, one control tick at a time.
    brightStep = usable ? static_cast<double>(controlInterval) / (0.02 * sampleRate) : 1.0;

    restingStages = amp::restingStagesAt(oversampledRate);

    voicing = wantedVoicing();
    build(voicing);
    // Half a sample per stage at the oversampled rate (each stage's anti-aliasing averages
    // over its step), plus one for the power stage, plus the oversampler's round trip. The
    // table's own stage count counts; a later voicing keeps this latency, so that the
    // graph's delay compensation never has to move while audio runs.
    double const stagesDelay =
        (static_cast<double>(amp::voicings[voicing].stageCount) + 1.0) * 0.5 / static_cast<double>(factor);
    latency =
        static_cast<std::uint64_t>(std::max(0L, std::lround(stagesDelay + oversampler.latencySamples())));
    return latency;
}

void TubeAmp::reset() noexcept {
    voicing = wantedVoicing();
    build(voicing);
}

std::uint64_t TubeAmp::wantedVoicing() const noexcept {
    long const v = std::lround(params.voicing.get());
    return static_cast<std::uint64_t>(std::clamp<long>(v, 0, static_cast<long>(amp::voicings.size()) - 1));
}

bool TubeAmp::brightOn() const noexcept {
    return params.bright.get() >= 0.5f;
}

void TubeAmp::build(std::uint64_t voicingIndex) noexcept {
    if (loadLine == nullptr || !restingStages) return;
    amp::Voicing const& row = amp::voicings[voicingIndex];

    inputHighPass.setCutoff(sampleRate, row.inputHighPassHz);
    inputHighPass.reset();
    stageCount = std::clamp<std::uint64_t>(row.stageCount, 1, amp::maxStages);
    toneStackAfter = std::clamp<std::uint64_t>(row.toneStackAfter, 1, stageCount);
    for (std::uint64_t i = 0; i < stageCount; ++i) {
        stages[i] = (*restingStages)[voicingIndex][i];
        stages[i].reset();
        stageGains[i] = dsp::dbToGain(row.stages[i].gainDb);
    }
    brightShelf.reset();
    toneStack.reset();
    presenceShelf.reset();
    resonancePeak.reset();
    powerStage.build(row.powerBias, row.powerSag);
    outputLowPass.setCoefficients(dsp::designBiquad(dsp::BiquadShape::lowPass, oversampledRate,
                                                    row.outputLowPassHz, butterworthQ, 0.0));
    outputLowPass.reset();
    outputHighPass.setCoefficients(
        dsp::designBiquad(dsp::BiquadShape::highPass, sampleRate, row.outputHighPassHz, butterworthQ, 0.0));
    outputHighPass.reset();
    dcBlocker.reset();
    oversampler.reset();

    fade = Fade::idle;
    fadeCounter = fadeLength;
    brightBlend = brightOn() ? 1.0 : 0.0;
    snapshot = Snapshot{};
    follow(true);
    controlCountdown = controlInterval;
}

void TubeAmp::follow(bool immediate) noexcept {
    amp::Voicing const& row = amp::voicings[voicing];
    std::uint64_t const glide = immediate ? 0 : factor * controlInterval;

    double const brightTarget = brightOn() ? 1.0 : 0.0;
    brightBlend = brightBlend < brightTarget ? std::min(brightTarget, brightBlend + brightStep)
                                             : std::max(brightTarget, brightBlend - brightStep);

    Snapshot const now{.gain = params.gain.ramp.value(),
                       .bass = params.bass.ramp.value(),
                       .middle = params.middle.ramp.value(),
                       .treble = params.treble.ramp.value(),
                       .presence = params.presence.ramp.value(),
                       .resonance = params.resonance.ramp.value(),
                       .master = params.master.ramp.value(),
                       .level = params.level.ramp.value(),
                       .brightBlend = brightBlend};

    bool const gainChanged = now.gain != snapshot.gain;
    if (gainChanged) glideTo(drive, amp::driveGain(row, now.gain), glide);
    if (gainChanged || now.brightBlend != snapshot.brightBlend)
        brightShelf.glideCoefficients(
            dsp::designBiquad(dsp::BiquadShape::highShelf, oversampledRate, row.brightHz, butterworthQ,
                              amp::brightShelfDb(row, now.gain, brightBlend)),
            glide);
    if (now.bass != snapshot.bass || now.middle != snapshot.middle || now.treble != snapshot.treble)
        toneStack.setCoefficients(dsp::designToneStack(
            row.toneStack,
            {.treble = now.treble / 10.0, .middle = now.middle / 10.0, .bass = now.bass / 10.0},
            oversampledRate));
    if (now.master != snapshot.master) glideTo(master, amp::masterGain(row, now.master), glide);
    if (now.presence != snapshot.presence)
        presenceShelf.glideCoefficients(
            dsp::designBiquad(dsp::BiquadShape::highShelf, oversampledRate, row.presenceHz, butterworthQ,
                              amp::presenceShelfDb(row, now.presence)),
            glide);
    if (now.resonance != snapshot.resonance)
        resonancePeak.glideCoefficients(
            dsp::designBiquad(dsp::BiquadShape::peak, oversampledRate, row.resonanceHz, resonanceQ,
                              amp::resonancePeakDb(row, now.resonance)),
            glide);
    if (gainChanged || now.level != snapshot.level)
        glideTo(outputLevel, amp::outputLevelGain(row, now.gain, now.level), glide);
    snapshot = now;
}

void TubeAmp::advanceKnobs(std::uint64_t frames) noexcept {
    for (Param* p : {static_cast<Param*>(&params.gain), static_cast<Param*>(&params.bass),
                     static_cast<Param*>(&params.middle), static_cast<Param*>(&params.treble),
                     static_cast<Param*>(&params.presence), static_cast<Param*>(&params.resonance),
                     static_cast<Param*>(&params.master), static_cast<Param*>(&params.level)})
        p->ramp.advance(frames);
}

float TubeAmp::fadeGain() const noexcept {
    return static_cast<float>(smoothstep(static_cast<double>(fadeCounter) / static_cast<double>(fadeLength)));
}

void TubeAmp::process(ProcessContext& context) noexcept {
    AudioBlock const out = context.output;
    std::uint64_t const frames = out.frameCount;
    if (out.channelCount == 0 || frames == 0) return;
    float* const y = out.channel(0);
    std::uint64_t const inputFrames =
        context.input.channelCount > 0 ? std::min(frames, context.input.frameCount) : 0;
    if (inputFrames > 0 && context.input.channel(0) != y)
        std::copy_n(context.input.channel(0), inputFrames, y);
    std::fill(y + inputFrames, y + frames, 0.0f);

    if (loadLine != nullptr) {
        std::uint64_t const wanted = wantedVoicing();
        if (wanted != voicing)
            fade = Fade::fadingOut;
        else if (fade == Fade::fadingOut)
            fade = Fade::fadingIn;  // back before the fade ended: no rebuild

        for (std::uint64_t done = 0; done < frames;) {
            std::uint64_t piece = std::min(frames - done, maxBlock);
            if (fade == Fade::fadingOut) {
                if (fadeCounter == 0) {
                    voicing = wanted;
                    build(voicing);
                    fadeCounter = 0;
                    fade = Fade::fadingIn;
                } else {
                    piece = std::min(piece, fadeCounter);
                }
            }
            run(y + done, piece);
            done += piece;
        }
    }

    for (std::uint64_t c = 1; c < out.channelCount; ++c) std::copy_n(y, frames, out.channel(c));
}

void TubeAmp::run(float* samples, std::uint64_t frames) noexcept {
    for (std::uint64_t i = 0; i < frames; ++i) samples[i] -= inputHighPass.process(samples[i]);

    inputPointer[0] = samples;
    AudioBlock const up = oversampler.upsample(ConstAudioBlock{inputPointer.data(), 1, 0, frames});
    float* const oversampled = up.channel(0);
    for (std::uint64_t position = 0; position < frames;) {
        if (controlCountdown == 0) {
            follow(false);
            for (std::uint64_t i = 0; i < stageCount; ++i) stages[i].flushTails();
            controlCountdown = controlInterval;
        }
        std::uint64_t const chunk = std::min(controlCountdown, frames - position);
        runCircuit({oversampled + position * factor, chunk * factor});
        advanceKnobs(chunk);
        controlCountdown -= chunk;
        position += chunk;
    }
    outputPointer[0] = samples;
    oversampler.downsample(AudioBlock{outputPointer.data(), 1, 0, frames});

    for (std::uint64_t i = 0; i < frames; ++i) {
        float v = dcBlocker.process(outputHighPass.processSample(samples[i]));
        if (fade == Fade::fadingOut) {
            if (fadeCounter > 0) --fadeCounter;
            v *= fadeGain();
        } else if (fade == Fade::fadingIn) {
            if (fadeCounter < fadeLength) ++fadeCounter;
            v *= fadeGain();
            if (fadeCounter >= fadeLength) fade = Fade::idle;
        }
        samples[i] = v;
    }
}

void TubeAmp::runCircuit(std::span<float> oversampled) noexcept {
    if (stageRunInUse == StageRun::lanesAvx512) {
        switch (stageCount) {
        case 1: runStagesSideBySideWide<1>(oversampled); break;
        case 2: runStagesSideBySideWide<2>(oversampled); break;
        case 3: runStagesSideBySideWide<3>(oversampled); break;
        default: runStagesSideBySideWide<4>(oversampled); break;
        }
        return;
    }
    if (stageRunInUse == StageRun::lanesAvx2) {
        switch (stageCount) {
        case 1: runStagesSideBySide<1>(oversampled); break;
        case 2: runStagesSideBySide<2>(oversampled); break;
        case 3: runStagesSideBySide<3>(oversampled); break;
        default: runStagesSideBySide<4>(oversampled); break;
        }
        return;
    }
    switch (stageCount) {
    case 1: runStages<1>(oversampled); break;
    case 2: runStages<2>(oversampled); break;
    case 3: runStages<3>(oversampled); break;
    default: runStages<4>(oversampled); break;
    }
}

template <std::size_t Count>
void TubeAmp::runStages(std::span<float> oversampled) noexcept {
    static_assert(Count >= 1 && Count <= amp::maxStages);
    // Each stage's solve is one long chain of dependent steps from its last sample to its
    // next, while stage s + 1 needs only stage s's output. So the stages run skewed: step t
    // takes stage 0 on sample t, stage 1 on sample t − 1 and so on, and the output lane on
    // sample t − Count, which puts independent chains side by side for the processor to
    // overlap. Every lane still meets its samples in order, so the output is the same as
    // running each sample through the whole circuit. The stage count is a constant here,
    // so that every lane is its own code with its own branch history.
    //
    // Everything the loop carries (the stages' lanes, the filters, the power stage and the
    // gains) is worked on in local copies and kept afterwards: the loop stores into the
    // lanes and the output, which the compiler cannot tell apart from the members, so
    // members would be stored and loaded again on every sample.
    std::size_t const n = oversampled.size();
    std::array<dsp::TriodeStage::Lane, Count> live;
    std::array<double, Count> gains;
    for (std::size_t s = 0; s < Count; ++s) {
        live[s] = stages[s].currentLane();
        gains[s] = stageGains[s];
    }
    std::uint64_t const toneAfter = toneStackAfter;
    BasicLinearRamp<double> driveGain = drive;
    BasicLinearRamp<double> masterGain = master;
    BasicLinearRamp<double> levelGain = outputLevel;
    dsp::Biquad bright = brightShelf;
    dsp::ToneStackFilter tone = toneStack;
    dsp::Biquad presence = presenceShelf;
    dsp::Biquad resonance = resonancePeak;
    amp::PowerStage power = powerStage;
    dsp::Biquad lowPass = outputLowPass;
    // Between the skewed stages: lane s + 1 holds stage s's output.
    std::array<std::array<double, 4 * controlInterval>, Count + 1> between;

    // Inlined, so that the locals stay in registers across the stages.
    auto const stage = [&]<std::size_t S>(std::size_t t) __attribute__((always_inline)) {
        if (t < S || t - S >= n) return;
        std::size_t const i = t - S;
        double y;
        if constexpr (S == 0) {
            y = stages[0].process(live[0], gains[0] * static_cast<double>(oversampled[i]));
            y = static_cast<float>(y * driveGain.next());
            y = bright.processSample(static_cast<float>(y));
        } else {
            y = stages[S].process(live[S], gains[S] * between[S][i]);
        }
        if (toneAfter == S + 1) y = tone.process(y);
        between[S + 1][i] = y;
    };
    for (std::size_t t = 0; t < n + Count; ++t) {
        stage.template operator()<0>(t);
        if constexpr (Count > 1) stage.template operator()<1>(t);
        if constexpr (Count > 2) stage.template operator()<2>(t);
        if constexpr (Count > 3) stage.template operator()<3>(t);
        if (t >= Count) {
            std::size_t const i = t - Count;
            double y = static_cast<float>(between[Count][i] * masterGain.next());
            y = presence.processSample(static_cast<float>(y));
            y = resonance.processSample(static_cast<float>(y));
            y = power.process(static_cast<float>(y));
            y = static_cast<float>(y * levelGain.next());
            oversampled[i] = lowPass.processSample(static_cast<float>(y));
        }
    }

    for (std::size_t s = 0; s < Count; ++s) stages[s].keepLane(live[s]);
    drive = driveGain;
    master = masterGain;
    outputLevel = levelGain;
    brightShelf = bright;
    toneStack = tone;
    presenceShelf = presence;
    resonancePeak = resonance;
    powerStage = power;
    outputLowPass = lowPass;
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::TubeAmp)
