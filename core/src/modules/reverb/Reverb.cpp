/*
 * Blends the dry signal with one of four reverb tanks chosen by the type parameter. Each frame is
 * summed to mono, low-cut and pre-delayed, then enters the tank together with the previous frame's
 * shimmer, which is made from the tank's own output. Settings are taken once per block, while
 * pre-delay, shimmer and mix ramp frame by frame. A change of type fades the old tank out before
 * the new one fades in.
 */
#include "kv/modules/reverb/Reverb.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {

std::array<std::string_view, 4> const Reverb::tags{"reverb", "space", "ambience", "spring"};
std::array<std::string_view, 4> const Reverb::types{"Room", "Hall", "Plate", "Spring"};

ModuleInfo const Reverb::info{
    .id = "core.reverb.reverb",
    .version = 1,
    .name = "Reverb",
    .category = "reverb",
    .tags = tags,
    .description =
        "A room, hall, plate or spring around the guitar, with a shimmer of octaves above it when asked.",
    .face = "faces/reverb.gear.json",
    .tailsOnBypass = true,
    .listed = false};

namespace {
// Rounds to the nearest type and limits the result to 0..3, so 1.6 selects 2. This order is shared
// by types, wetTrim and the switches in resetTank and runTank, which must change together.
int typeIndex(float value) noexcept {
    return static_cast<int>(std::clamp(std::round(value), 0.0f, 3.0f));
}
}  // namespace

void Reverb::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    // A quarter of a second plus 4 samples, 12004 at 48 kHz. The max keeps a negative rate from
    // reaching the unsigned cast.
    auto const longest = static_cast<std::uint64_t>(std::max(0.0, std::trunc(sampleRate * 0.25))) + 4;
    preDelay.prepare(longest);
    room.prepare(sampleRate, reverb::roomMs);
    hall.prepare(sampleRate, reverb::hallMs);
    plate.prepare(sampleRate);
    spring.prepare(sampleRate);
    shimmerVoice.prepare(sampleRate);
    // The fade takes 20 ms each way, a step of 1/960 per frame at 48 kHz. Without a positive rate,
    // one step completes it.
    fadeStep = sampleRate > 0.0 ? static_cast<float>(1.0 / (0.02 * sampleRate)) : 1.0f;
    reset();
}

void Reverb::reset() noexcept {
    preDelay.clear();
    lowCutFilter.reset();
    shimmerVoice.reset();
    shimmerHigh.reset();
    shimmerLow.reset();
    lastShimmer = 0.0f;
    for (int type = 0; type < 4; ++type) resetTank(type);
    // Adopts the selected type directly, so playback after a reset starts at full wet level
    // instead of with a fade.
    currentType = typeIndex(params.type.get());
    fadeGain = 1.0f;
}

// The tail estimate grows with shimmer because its feedback prolongs the sound: decay 2 s, shimmer
// 0.5 and pre-delay 20 ms give 1.5 · 2 · 1.5 + 0.02 = 4.52 s.
double Reverb::tailSeconds() const noexcept {
    return (params.shimmer.get() + 1.0) * params.decay.get() * 1.5 + params.predelay.get() / 1000.0;
}

void Reverb::resetTank(int type) noexcept {
    switch (type) {
        case 0:
            room.reset();
            break;
        case 1:
            hall.reset();
            break;
        case 2:
            plate.reset();
            break;
        default:
            spring.reset();
            break;
    }
}

void Reverb::runTank(int type, float in, float& left, float& right) noexcept {
    switch (type) {
        case 0:
            room.process(in, left, right);
            break;
        case 1:
            hall.process(in, left, right);
            break;
        case 2:
            plate.process(in, left, right);
            break;
        default:
            spring.process(in, left, right);
            break;
    }
}

void Reverb::process(ProcessContext& context) noexcept {
    reverb::TankSettings const settings{
        .decay = params.decay.get(), .tone = params.tone.get(), .modulation = params.modulation.get()};
    // All four tanks are updated, not just the current one, so a tank that is switched to
    // mid-block already has these settings; resetTank clears signal state but leaves the gains
    // alone.
    room.set(settings);
    hall.set(settings);
    plate.set(settings);
    spring.set(settings);
    lowCutFilter.setCutoff(sampleRate, params.lowCut.get());
    shimmerHigh.setCutoff(sampleRate, 7000.0);
    shimmerLow.setCutoff(sampleRate, 350.0);
    int const requested = typeIndex(params.type.get());

    std::uint64_t const inputs = context.input.channelCount;
    std::uint64_t const outputs = context.output.channelCount;
    double const longest = static_cast<double>(preDelay.longestDelay());
    std::uint64_t const frames = context.output.frameCount;
    // The room and the hall play in runs: the tank's outputs of a run first (they hear only
    // inputs from before it, so the shimmer fed back from them is known in time), then the
    // frames' inputs. The other tanks, and any frame during a change of type, go one frame
    // at a time.
    std::array<float, reverb::Fdn::longestRun> tankLeft, tankRight, tankIn;
    for (std::uint64_t start = 0; start < frames;) {
        // A pending change gives no network, hence runs of one frame. The switch below can
        // therefore never happen in the middle of a run whose outputs were already read from the
        // old tank.
        reverb::Fdn* const network = currentType != requested ? nullptr
                                     : currentType == 0       ? &room
                                     : currentType == 1       ? &hall
                                                              : nullptr;
        // safeRun returns between 1 and longestRun, so the loop always advances and the run fits
        // the three arrays.
        std::uint64_t const run = network == nullptr ? 1 : std::min(frames - start, network->safeRun());
        if (network != nullptr) network->read(run, tankLeft.data(), tankRight.data());
        for (std::uint64_t j = 0; j < run; ++j) {
            std::uint64_t const i = start + j;
            float const dryL = inputs > 0 ? finiteOrZero(context.input.channel(0)[i]) : 0.0f;
            float const dryR = inputs > 1 ? finiteOrZero(context.input.channel(1)[i]) : dryL;
            float const mono = 0.5f * (dryL + dryR);
            preDelay.push(mono - lowCutFilter.process(mono));
            // Milliseconds to samples, 20 ms being 960 at 48 kHz. The clamp keeps the read within
            // the line, and the fraction is left for readLinear so that a moving ramp glides.
            double const delay = std::clamp(params.predelay.ramp.next() * 0.001 * sampleRate, 0.0, longest);
            float const delayed = preDelay.readLinear(delay);

            // A new tank starts from silence once the old one has faded out.
            if (currentType == requested) {
                // If the type is set back during a fade-out, the gain climbs again from where it
                // was and the old tank keeps its tail, since no reset has taken place.
                if (fadeGain < 1.0f) fadeGain = std::min(fadeGain + fadeStep, 1.0f);
            } else {
                fadeGain -= fadeStep;
                if (fadeGain <= 0.0f) {
                    fadeGain = 0.0f;
                    currentType = requested;
                    resetTank(currentType);
                }
            }

            float const shimmer = params.shimmer.ramp.next();
            float left = 0.0f, right = 0.0f;
            float const tankInput = delayed + shimmer * 0.55f * lastShimmer;
            if (network != nullptr) {
                left = tankLeft[j];
                right = tankRight[j];
                tankIn[j] = tankInput;
            } else {
                runTank(currentType, tankInput, left, right);
            }
            if (shimmer > 0.0f) {
                // An octave up, kept to 350 Hz .. 7 kHz and soft-limited: fed back, it climbs in
                // octaves without running away.
                float const up = shimmerVoice.process(0.5f * (left + right), 2.0);
                float const band = shimmerHigh.process(up - shimmerLow.process(up));
                float const v = std::tanh(band);
                left += shimmer * 0.5f * v;
                right += shimmer * 0.5f * v;
                lastShimmer = v;
            } else {
                // Cleared so that turning shimmer up later does not feed an old value into the
                // tank.
                lastShimmer = 0.0f;
            }

            float const m = params.mix.ramp.next();
            // Both signals are at full level at m = 0.5. At 0.25 wet is halved and dry stays at 1;
            // at 0.75 it is the reverse. The type fade acts on the wet part alone.
            float const wet =
                std::min(2.0f * m, 1.0f) * fadeGain * wetTrim[static_cast<std::size_t>(currentType)];
            float const dry = std::min(2.0f * (1.0f - m), 1.0f);
            if (outputs >= 2) {
                context.output.channel(0)[i] = dryL * dry + left * wet;
                context.output.channel(1)[i] = dryR * dry + right * wet;
            } else if (outputs == 1) {
                context.output.channel(0)[i] = dryL * dry + 0.5f * (left + right) * wet;
            }
        }
        // Must follow read with the same run length: write feeds back the taps that read stored,
        // and tankIn is complete only now.
        if (network != nullptr) network->write(tankIn.data(), run);
        start += run;
    }
    silenceChannelsFrom(context.output, 2);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Reverb)
