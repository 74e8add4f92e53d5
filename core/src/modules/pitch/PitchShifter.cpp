/*
 * Runs each channel through its own pitch voice and mixes the result with a dry copy. For each
 * frame process() moves the semitones towards the set shift, turns them with the fine detune into
 * a playback ratio, feeds the sample to both the dry line and the voice, and blends the two. The
 * dry copy is read back at the latency, so that both sides of the blend line up in time.
 */
#include "kv/modules/pitch/PitchShifter.h"

#include <algorithm>
#include <cmath>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {

std::array<std::string_view, 5> const PitchShifter::tags{"pitch", "harmony", "octave", "detune", "bend"};

ModuleInfo const PitchShifter::info{
    .id = "core.pitch.shifter",
    .version = 1,
    .name = "Pitch Shifter",
    .category = "pitch",
    .tags = tags,
    .description = "Harmonies, octaves and bends: the pitch moved by up to two octaves.",
    .face = "faces/pitch-shifter.gear.json",
    .listed = true};

void PitchShifter::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    for (pitch::PitchVoice& voice : voices) voice.prepare(sampleRate);
    // The voices are prepared first because the dry lines take their length from one of them.
    for (dsp::DelayLine& line : dryLines) line.prepare(voices[0].homeDelaySamples() + 1);
    reset();
}

void PitchShifter::reset() noexcept {
    for (pitch::PitchVoice& voice : voices) voice.reset();
    for (dsp::DelayLine& line : dryLines) line.clear();
    // Starting at the target means no glide after a reset.
    semitones = params.shift.get();
    wide = params.wide.get() >= 0.5f ? 1.0f : 0.0f;
}

void PitchShifter::process(ProcessContext& context) noexcept {
    double const shift = params.shift.get();
    double const glideSeconds = params.glide.get() * 0.001 / 3.0;  // a time constant of a third
    double const glide =
        sampleRate > 0.0 && glideSeconds > 0.0
            ? static_cast<double>(static_cast<float>(std::exp(-1.0 / (glideSeconds * sampleRate))))
            : 0.0;
    float const wideTarget = params.wide.get() >= 0.5f ? 1.0f : 0.0f;
    // A full change of width takes 50 ms: 2400 steps at 48000 Hz.
    float const wideStep = sampleRate > 0.0 ? static_cast<float>(1.0 / (0.05 * sampleRate)) : 1.0f;
    std::uint64_t const channels =
        std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});
    std::uint64_t const home = latencySamples();
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        // After the set glide time, which is three time constants, about 5% of the way is left
        // (e⁻³). A glide of 0 jumps at once.
        semitones = shift + (semitones - shift) * glide;
        if (std::abs(semitones - shift) < 1e-6) semitones = shift;
        wide =
            wide < wideTarget ? std::min(wide + wideStep, wideTarget) : std::max(wide - wideStep, wideTarget);
        double const cents = params.fine.ramp.next() / 100.0;
        float const mix = params.mix.ramp.next();
        for (std::uint64_t c = 0; c < channels; ++c) {
            // With Wide on, the right channel detunes the other way for a stereo spread.
            double const detune = c == 0 ? cents : (1.0 - 2.0 * wide) * cents;
            // Twelve semitones give 2¹ = 2, an octave up; −12 gives 0.5.
            double const ratio = std::exp2((semitones + detune) / 12.0);
            float const x = finiteOrZero(context.input.channel(c)[i]);
            dryLines[c].push(x);
            float const shifted = voices[c].process(x, ratio);
            float const dry = dryLines[c].read(home);
            context.output.channel(c)[i] = dry + (shifted - dry) * mix;
        }
    }
    silenceChannelsFrom(context.output, channels);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::PitchShifter)
