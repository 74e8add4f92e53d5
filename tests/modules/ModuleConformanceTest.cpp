// The contract every built-in module keeps, checked over a table built from the
// built-in module list: a module joins just by registering. Each one is created,
// prepared at 44.1, 48 and 96 kHz and fed silence, a sine, white noise, a 1e6 spike and
// NaN and infinite samples in blocks of 1, 64, 512 and 37 frames, every audio-thread
// call under the allocation guard. Its output must always be finite and fill every
// channel of every block; reset must bring back the freshly prepared sound; bypass must
// give the input delayed by the reported latency; an impulse must come out where the
// reported latency says; instruments must sound when played notes; and the manifest
// entry must be one the user interface and the registry accept.
//
// A module whose nature defeats a default check (a non-linear or note-driven sound, a
// network whose state survives reset) says so in its own row of `rulesFor`, with the
// reason; it never skips the checks of finite output, allocation and shape.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Measures.h"
#include "ModuleRunner.h"
#include "NeuralFixtures.h"
#include "kv/assets/Asset.h"
#include "kv/assets/AudioAsset.h"
#include "kv/base/Json.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/Manifest.h"
#include "kv/module/Voice.h"
#include "kv/registry/ModuleRegistry.h"

namespace {

using kv::test::Channels;
using kv::test::SignalKind;

constexpr double rates[] = {44100.0, 48000.0, 96000.0};
constexpr std::uint64_t blocks[] = {1, 64, 512, 37};
// A gear voice runs its base module unchanged, which the full grid already covers: its
// own run only has to show that the dressed instance keeps the contract, so one rate and
// two block sizes (one of them odd) keep the suite's run time near what it was.
constexpr double voiceRates[] = {48000.0};
constexpr std::uint64_t voiceBlocks[] = {64, 37};
constexpr std::uint64_t signalFrames = 3000;  // not a multiple of any block: the last block is short

/// How a module is checked where a default rule cannot hold for it.
struct Rules {
    /// The loudest sample of the response to an impulse lies within `latencyTolerance`
    /// frames of the reported latency. Off for sounds that do not follow their input
    /// (instruments) or whose peak is shaped by a non-linear network.
    bool latencyByImpulse = true;
    std::uint64_t latencyTolerance = 1;
    /// After a reset the module renders exactly what it rendered freshly prepared.
    bool exactReset = true;
    /// Notes make sound (instruments that need no asset).
    bool soundsFromNotes = false;
    /// An asset to run the module with as well (asset-less runs always happen).
    std::function<std::shared_ptr<kv::Asset const>()> asset;
    /// The rules for the run with the asset.
    bool assetLatencyByImpulse = true;
    bool assetExactReset = true;
};

/// A stereo cabinet-like response of 2048 frames at 48 kHz, loudest at its first frame.
std::shared_ptr<kv::Asset const> decayingResponse() {
    kv::AudioBuffer audio(2, 2048);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < audio.frameCount(); ++i)
            audio.channel(c)[i] = static_cast<float>(std::exp(-0.004 * static_cast<double>(i)) *
                                                     std::cos(0.3 * static_cast<double>(i * (c + 1))));
    return std::make_shared<kv::AudioAsset>(std::move(audio), 48000.0, 48000.0);
}

Rules rulesFor(kv::ModuleInfo const& info) {
    Rules rules;
    bool const instrument = info.inputChannels == 0;
    // An instrument's sound comes from its notes, not from its (absent) input.
    if (instrument) rules.latencyByImpulse = false;
    rules.soundsFromNotes = instrument && info.slots.empty();
    if (info.id == "core.filter.envelope" || info.id == "core.filter.wah") {
        // A resonant filter adds no latency, but its response to a click rings up to its
        // peak over a part of a cycle of its centre frequency. Their own tests measure it.
        rules.latencyByImpulse = false;
    }
    if (info.id == "core.modulation.vibrato") {
        // The whole sound is a delay swept between 1 sample and 4 ms: a click comes out
        // wherever the sweep stands. The sweep is the effect, not a latency to report.
        rules.latencyByImpulse = false;
    }
    if (info.category == "drive") {
        // The pedals report their oversampler's delay; the low-passes of their circuits
        // (a tone control near 2 kHz at the middle of its knob) smear a click, so its peak
        // comes up to a few frames after that delay.
        rules.latencyTolerance = 4;
    }
    if (info.id == "core.amp.tube") {
        // Its reported latency counts the oversampler and the half-sample steps of the
        // anti-aliased stages; the tone stack, coupling networks and output filters then
        // shift the peak of a click a few frames later. Its own test checks the latency.
        rules.latencyByImpulse = false;
    }
    if (info.id == "core.cab.cabinet") {
        // With a decaying impulse response in slot A. A fresh instance fades its first cab
        // in over 30 ms while the dry signal fades out; after a reset the cab is simply
        // there, as a cab change would have left it.
        rules.asset = [] { return decayingResponse(); };
        rules.assetExactReset = false;
    }
    if (info.id == "core.amp.neural") {
        // With a capture: a small recurrent network whose state reset leaves alone (as
        // the library does) and whose response to a click peaks where its training put
        // it. Its own test measures the latency with a linear capture.
        rules.asset = [] { return kv::test::fixtureCapture("lstm-1x3.nam"); };
        rules.assetLatencyByImpulse = false;
        rules.assetExactReset = false;
    }
    return rules;
}

/// A voice runs under its base module's rules, plus any its own values call for.
Rules rulesFor(kv::Voice const& voice, kv::ModuleInfo const& base) {
    Rules rules = rulesFor(base);
    // Wool starves its fuzz of bias: a click comes out gated and smeared, its peak well
    // after the oversampler's delay. Its base module's own tests measure the latency.
    if (voice.info.id == "core.gear.wool") rules.latencyByImpulse = false;
    return rules;
}

std::vector<kv::test::NoteEvent> notesFor(kv::ModuleInfo const& info) {
    if (!info.midiInput) return {};
    return kv::test::phrase(signalFrames / 3);
}

std::string where(double rate, std::uint64_t block) {
    return std::to_string(static_cast<int>(rate)) + " Hz, blocks of " + std::to_string(block);
}

std::unique_ptr<kv::ModuleInstance> prepared(kv::ModuleFactory const& factory, kv::ProcessSpec const& spec,
                                             std::shared_ptr<kv::Asset const> const& asset,
                                             bool bypassed = false) {
    std::unique_ptr<kv::ModuleInstance> instance = factory.create();
    if (bypassed) instance->bypassParam().setValue(1.0f);
    instance->prepare(spec);
    if (asset) instance->setAsset(0, asset);
    return instance;
}

float largestDifference(Channels const& a, Channels const& b) {
    float worst = 0.0f;
    for (std::size_t c = 0; c < a.size() && c < b.size(); ++c)
        for (std::size_t i = 0; i < a[c].size() && i < b[c].size(); ++i)
            worst = std::max(worst, std::abs(a[c][i] - b[c][i]));
    return worst;
}

/// Every signal in every block size: finite output on every channel of every block, also
/// on silence after NaN, and an empty block accepted.
void checkSignals(kv::ModuleFactory const& factory, Rules const& rules,
                  std::shared_ptr<kv::Asset const> const& asset, double rate,
                  std::span<std::uint64_t const> blockSizes) {
    kv::ModuleInfo const& info = factory.info;
    std::vector<kv::test::NoteEvent> const notes = notesFor(info);
    constexpr SignalKind order[] = {SignalKind::silence, SignalKind::sine,      SignalKind::noise,
                                    SignalKind::spike,   SignalKind::nonFinite, SignalKind::silence};
    for (std::uint64_t block : blockSizes) {
        kv::ProcessSpec const spec = kv::test::declaredSpec(info, rate, block);
        std::unique_ptr<kv::ModuleInstance> const instance = prepared(factory, spec, asset);
        kv::test::ModuleRunner runner(*instance, spec);
        runner.renderEmpty();
        bool sounded = false;
        for (std::size_t s = 0; s < std::size(order); ++s) {
            // The last silence follows the NaN without a reset: bad input must not stick.
            std::string const what = std::string(info.id) + " at " + where(rate, block) + " on " +
                                     std::string(kv::test::nameOf(order[s])) + (s == 5 ? " after NaN" : "");
            runner.what = what;
            Channels const out = runner.renderEach(kv::test::makeSignal(order[s], rate, signalFrames), block, notes);
            ASSERT_EQ(out.size(), spec.outputChannels) << what;
            std::string const bad = kv::test::firstNonFinite(out);
            EXPECT_TRUE(bad.empty()) << what << ": " << bad << " (unwritten samples show as NaN)";
            if (!bad.empty()) return;
            sounded = sounded || kv::test::peak(out) > 1e-4f;
        }
        if (rules.soundsFromNotes) {
            EXPECT_TRUE(sounded) << info.id << " at " << where(rate, block)
                                 << " made no sound from its notes";
        }
    }
}

/// Reset, and the reported latency as an impulse shows it.
void checkResetAndLatency(kv::ModuleFactory const& factory, std::shared_ptr<kv::Asset const> const& asset,
                          bool exactReset, bool latencyByImpulse, std::uint64_t tolerance, double rate) {
    kv::ModuleInfo const& info = factory.info;
    std::vector<kv::test::NoteEvent> const notes = notesFor(info);
    constexpr std::uint64_t block = 64;
    kv::ProcessSpec const spec = kv::test::declaredSpec(info, rate, block);
    std::string const at = std::string(info.id) + " at " + where(rate, block);
    {
        std::unique_ptr<kv::ModuleInstance> const instance = prepared(factory, spec, asset);
        kv::test::ModuleRunner runner(*instance, spec);
        std::vector<float> const sine = kv::test::makeSignal(SignalKind::sine, rate, signalFrames);
        Channels const fresh = runner.renderEach(sine, block, notes);
        // Noise last, so that the state a reset must clear is not a decayed one.
        runner.renderEach(kv::test::makeSignal(SignalKind::spike, rate, signalFrames), block, notes);
        runner.renderEach(kv::test::makeSignal(SignalKind::noise, rate, signalFrames), block, notes);
        runner.reset();
        Channels const again = runner.renderEach(sine, block, notes);
        ASSERT_TRUE(kv::test::firstNonFinite(again).empty()) << at << " after reset: " << kv::test::firstNonFinite(again);
        if (exactReset) {
            float const tolerated = 1e-6f * std::max(1.0f, kv::test::peak(fresh));
            EXPECT_LE(largestDifference(fresh, again), tolerated)
                << at << ": after reset the module does not sound as it did freshly prepared";
        }
        EXPECT_EQ(instance->latency(), instance->latencySamples()) << at;
    }
    if (!latencyByImpulse) return;
    std::unique_ptr<kv::ModuleInstance> const instance = prepared(factory, spec, asset);
    kv::test::ModuleRunner runner(*instance, spec);
    std::uint64_t const latency = instance->latencySamples();
    std::vector<float> impulse(latency + 4096, 0.0f);
    impulse[0] = 0.5f;
    runner.what = at + " on an impulse";
    Channels const out = runner.renderEach(impulse, block, notes);
    ASSERT_FALSE(out.empty());
    if (kv::test::peak(out) == 0.0f) {
        ADD_FAILURE() << at << ": an impulse gives no output, so its latency cannot be seen";
        return;
    }
    std::uint64_t const peakAt = kv::test::loudestFrame(out.front());
    std::uint64_t const off = peakAt > latency ? peakAt - latency : latency - peakAt;
    EXPECT_LE(off, tolerance) << at << ": reports a latency of " << latency
                              << " frames but an impulse peaks at frame " << peakAt;
}

/// Bypassed from the start the output is the input delayed by the latency, exactly; after
/// leaving bypass the module runs (finite), and after going back into it the same holds
/// once the 10 ms fade is over (unless the module rings on over the dry signal).
void checkBypass(kv::ModuleFactory const& factory, std::shared_ptr<kv::Asset const> const& asset,
                 double rate) {
    kv::ModuleInfo const& info = factory.info;
    std::vector<kv::test::NoteEvent> const notes = notesFor(info);
    constexpr std::uint64_t block = 64;
    kv::ProcessSpec const spec = kv::test::declaredSpec(info, rate, block);
    std::string const at = std::string(info.id) + " at " + where(rate, block);
    std::unique_ptr<kv::ModuleInstance> const instance = prepared(factory, spec, asset, true);
    kv::test::ModuleRunner runner(*instance, spec);
    std::uint64_t const latency = instance->latencySamples();
    std::vector<float> const noise = kv::test::makeSignal(SignalKind::noise, rate, signalFrames);

    auto const expectDelayedInput = [&](Channels const& out, std::uint64_t from, std::string const& when) {
        for (std::size_t c = 0; c < out.size(); ++c)
            for (std::uint64_t i = from; i < out.front().size(); ++i) {
                float const expected = spec.inputChannels == 0 || i < latency ? 0.0f : noise[i - latency];
                if (out[c][i] != expected) {
                    ADD_FAILURE() << at << " " << when << ": channel " << c << " frame " << i << " is "
                                  << out[c][i] << ", the input delayed by " << latency
                                  << " frames is " << expected;
                    return;
                }
            }
    };

    expectDelayedInput(runner.renderEach(noise, block, notes), 0, "bypassed from the start");
    instance->bypassParam().setValue(0.0f);
    Channels const running = runner.renderEach(noise, block, notes);
    EXPECT_TRUE(kv::test::firstNonFinite(running).empty()) << at << " after bypass: " << kv::test::firstNonFinite(running);
    instance->bypassParam().setValue(1.0f);
    Channels const again = runner.renderEach(noise, block, notes);
    if (!info.tailsOnBypass)
        expectDelayedInput(again, static_cast<std::uint64_t>(std::ceil(0.01 * rate)) + latency + block,
                           "bypassed again");
}

/// The manifest entry the user interface reads, and the registry's own validation.
void checkManifest(kv::ModuleFactory const& factory) {
    kv::ModuleInfo const& info = factory.info;
    std::unique_ptr<kv::ModuleInstance> const instance = factory.create();
    ASSERT_NE(instance, nullptr) << info.id;
    kv::json const m = kv::manifestOf(*instance);
    std::set<std::string> keys;
    for (auto const& [key, value] : m.items()) keys.insert(key);
    std::set<std::string> const expectedKeys = {
        "id",    "version", "name",   "category", "tags",  "description", "face",      "pack",
        "ports", "params",  "assets", "readings", "curve", "commands",    "heldAudio", "listed"};
    EXPECT_EQ(keys, expectedKeys) << info.id;
    EXPECT_EQ(m.value("id", ""), info.id);
    EXPECT_TRUE(m["listed"].is_boolean()) << info.id;
    EXPECT_TRUE(m["version"].is_number_unsigned()) << info.id;
    EXPECT_FALSE(m.value("name", "").empty()) << info.id;
    EXPECT_FALSE(m.value("category", "").empty()) << info.id;
    EXPECT_EQ(m.value("pack", "?"), "") << info.id << ": a built-in module belongs to no pack";
    kv::json const& ports = m["ports"];
    EXPECT_EQ(ports.value("inputChannels", std::uint64_t{99}), info.inputChannels) << info.id;
    EXPECT_EQ(ports.value("outputChannels", std::uint64_t{99}), info.outputChannels) << info.id;

    static std::set<std::string> const kinds = {"continuous", "integer", "toggle", "choice"};
    static std::set<std::string> const units = {"none",    "decibels",  "hertz", "milliseconds",   "seconds",
                                                "percent", "semitones", "cents", "beatsPerMinute", "ratio"};
    static std::set<std::string> const mappings = {"linear", "logarithmic", "skewed"};
    kv::json const& params = m["params"];
    ASSERT_TRUE(params.is_array() && !params.empty()) << info.id;
    std::set<std::string> ids;
    for (kv::json const& p : params) {
        std::string const id = p.value("id", "");
        SCOPED_TRACE(std::string(info.id) + " parameter '" + id + "'");
        EXPECT_FALSE(id.empty());
        EXPECT_TRUE(ids.insert(id).second) << "the id is used twice";
        EXPECT_FALSE(p.value("name", "").empty());
        EXPECT_TRUE(kinds.contains(p.value("kind", ""))) << p.dump();
        EXPECT_TRUE(units.contains(p.value("unit", ""))) << p.dump();
        kv::json const& range = p["range"];
        EXPECT_TRUE(mappings.contains(range.value("mapping", ""))) << p.dump();
        double const lo = range.value("min", NAN), hi = range.value("max", NAN),
                     def = p.value("default", NAN);
        EXPECT_TRUE(std::isfinite(lo) && std::isfinite(hi) && lo <= hi) << p.dump();
        EXPECT_TRUE(def >= lo && def <= hi) << "the default lies outside the range: " << p.dump();
        if (p.value("kind", "") == "choice") {
            EXPECT_EQ(p["choices"].size(), static_cast<std::size_t>(hi - lo + 1)) << p.dump();
        }
        EXPECT_EQ(p["flags"].size(), 7u) << p.dump();
    }
    std::string const last = params.back().value("id", "");
    std::string const beforeLast = params.size() > 1 ? params[params.size() - 2].value("id", "") : "";
    if (info.mixControl) {
        EXPECT_TRUE(beforeLast == "bypass" && last == "mix")
            << info.id << ": the list must end with bypass, mix";
    } else {
        EXPECT_EQ(last, "bypass") << info.id;
    }

    ASSERT_EQ(m["assets"].size(), info.slots.size()) << info.id;
    for (kv::json const& slot : m["assets"]) {
        EXPECT_FALSE(slot.value("id", "").empty()) << info.id;
        EXPECT_FALSE(slot["kinds"].empty()) << info.id << ": a slot accepts no asset kind";
    }
    for (kv::json const& reading : m["readings"])
        EXPECT_GE(reading.value("size", std::uint64_t{0}), 1u) << info.id;

    kv::ModuleRegistry registry;
    EXPECT_EQ(registry.add(factory), std::vector<std::string>{}) << info.id;
}

void checkModule(kv::ModuleFactory const& factory, Rules const& rules,
                 std::span<double const> rateList = rates, std::span<std::uint64_t const> blockSizes = blocks) {
    checkManifest(factory);
    std::shared_ptr<kv::Asset const> const asset = rules.asset ? rules.asset() : nullptr;
    for (double rate : rateList) {
        checkSignals(factory, rules, nullptr, rate, blockSizes);
        checkResetAndLatency(factory, nullptr, rules.exactReset, rules.latencyByImpulse,
                             rules.latencyTolerance, rate);
        checkBypass(factory, nullptr, rate);
        if (!asset) continue;
        SCOPED_TRACE("with an asset");
        checkSignals(factory, rules, asset, rate, blockSizes);
        checkResetAndLatency(factory, asset, rules.assetExactReset, rules.assetLatencyByImpulse,
                             rules.latencyTolerance, rate);
        checkBypass(factory, asset, rate);
    }
}

TEST(ModuleConformance, EveryBuiltInModuleKeepsTheModuleContract) {
    std::set<std::string_view> seen;
    for (kv::ModuleFactory const& factory : kv::detail::builtInFactories()) {
        SCOPED_TRACE(std::string(factory.info.id));
        EXPECT_TRUE(seen.insert(factory.info.id).second) << "registered twice";
        Rules const rules = rulesFor(factory.info);
        if (rules.asset && !rules.asset())
            std::cout << "[ note     ] " << factory.info.id
                      << " runs without its asset: the shared fixtures folder is not there\n";
        checkModule(factory, rules);
    }
    // The gear voices, as the registry builds them on the modules above; each follows
    // its base module's rules.
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    for (kv::Voice const& voice : kv::detail::builtInVoices()) {
        kv::ModuleFactory const* const factory = registry.find(voice.info.id);
        kv::ModuleFactory const* const base = registry.find(voice.base);
        if (factory == nullptr || base == nullptr) continue;
        SCOPED_TRACE(std::string(voice.info.id));
        EXPECT_TRUE(seen.insert(voice.info.id).second) << "registered twice";
        checkModule(*factory, rulesFor(voice, base->info), voiceRates, voiceBlocks);
    }
}

// Modules that break the contract in one way each, to show that the checks above see it.

float clean(float v) {
    return std::isfinite(v) ? std::clamp(v, -1e3f, 1e3f) : 0.0f;
}

template <typename Self>
struct MonoBase {
    struct Params {};
    Params params;
    void prepare(kv::ProcessSpec const&) {}
    void reset() noexcept {}
    void process(kv::ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i)
                context.output.channel(c)[i] =
                    static_cast<Self*>(this)->step(clean(context.input.channel(0)[i]));
    }
};

/// A clean three-frame delay that says so: passes every check.
struct GoodDelay : MonoBase<GoodDelay> {
    static inline kv::ModuleInfo const info{
        .id = "test.good", .name = "Good", .category = "utility", .inputChannels = 1, .outputChannels = 1};
    float line[3] = {};
    std::uint64_t latencySamples() const noexcept { return 3; }
    void reset() noexcept { std::fill(std::begin(line), std::end(line), 0.0f); }
    float step(float x) noexcept {
        float const y = line[2];
        line[2] = line[1], line[1] = line[0], line[0] = x;
        return y;
    }
};

/// Passes huge input through a gain that overflows.
struct Overflows : MonoBase<Overflows> {
    static inline kv::ModuleInfo const info{.id = "test.overflows",
                                            .name = "Overflows",
                                            .category = "utility",
                                            .inputChannels = 1,
                                            .outputChannels = 1};
    float step(float x) noexcept { return x > 100.0f ? x * 1e38f : x; }
};

/// Delays by two frames but reports none.
struct HidesLatency : MonoBase<HidesLatency> {
    static inline kv::ModuleInfo const info{
        .id = "test.hides", .name = "Hides", .category = "utility", .inputChannels = 1, .outputChannels = 1};
    float line[2] = {};
    void reset() noexcept { line[0] = line[1] = 0.0f; }
    float step(float x) noexcept {
        float const y = line[1];
        line[1] = line[0], line[0] = x;
        return y;
    }
};

/// A smoother whose reset forgets to clear it.
struct KeepsState : MonoBase<KeepsState> {
    static inline kv::ModuleInfo const info{
        .id = "test.keeps", .name = "Keeps", .category = "utility", .inputChannels = 1, .outputChannels = 1};
    float state = 0.0f;
    float step(float x) noexcept { return state += 0.01f * (x - state); }
};

/// Allocates when it hears a loud sample.
struct Allocates : MonoBase<Allocates> {
    static inline kv::ModuleInfo const info{.id = "test.allocates",
                                            .name = "Allocates",
                                            .category = "utility",
                                            .inputChannels = 1,
                                            .outputChannels = 1};
    float step(float x) noexcept {
        if (x >= 1000.0f) {
            // Kept in a volatile so that the optimiser cannot take the allocation away.
            static float* volatile scratch = nullptr;
            scratch = new float(x);
            delete scratch;
            return 0.0f;
        }
        return x;
    }
};

/// Leaves the last frame of every block unwritten.
struct SkipsAFrame : MonoBase<SkipsAFrame> {
    static inline kv::ModuleInfo const info{
        .id = "test.skips", .name = "Skips", .category = "utility", .inputChannels = 1, .outputChannels = 1};
    void process(kv::ProcessContext& context) noexcept {
        for (std::uint64_t i = 0; i + 1 < context.output.frameCount; ++i)
            context.output.channel(0)[i] = clean(context.input.channel(0)[i]);
    }
};

/// An instrument that plays a square wave while a note is held, or ignores its notes.
template <bool Deaf>
struct Instrument {
    static inline kv::ModuleInfo const info{.id = Deaf ? "test.deaf" : "test.instrument",
                                            .name = "Instrument",
                                            .category = "instrument",
                                            .inputChannels = 0,
                                            .outputChannels = 1,
                                            .midiInput = true};
    struct Params {};
    Params params;
    int held = 0;
    std::uint64_t phase = 0;
    void prepare(kv::ProcessSpec const&) {}
    void reset() noexcept { held = 0, phase = 0; }
    void process(kv::ProcessContext& context) noexcept {
        std::size_t next = 0;
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
            for (; next < context.events.size() && context.events[next].frameOffset <= i; ++next) {
                if (Deaf) continue;
                if (context.events[next].isNoteOn()) ++held;
                if (context.events[next].isNoteOff()) held = std::max(0, held - 1);
            }
            phase = (phase + 1) % 100;
            context.output.channel(0)[i] = held > 0 ? (phase < 50 ? 0.2f : -0.2f) : 0.0f;
        }
    }
};

/// The failure texts that running `check` reports, kept from the test's own result.
std::vector<std::string> failuresOf(std::function<void()> const& check) {
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        check();
    }
    std::vector<std::string> texts;
    for (int i = 0; i < results.size(); ++i) texts.emplace_back(results.GetTestPartResult(i).message());
    return texts;
}

bool anyHolds(std::vector<std::string> const& texts, std::string_view part) {
    return std::any_of(texts.begin(), texts.end(),
                       [part](std::string const& t) { return t.find(part) != std::string::npos; });
}

template <typename T>
std::vector<std::string> failuresOfModule() {
    kv::ModuleFactory const factory = kv::factoryFor<T>();
    return failuresOf([&factory] { checkModule(factory, rulesFor(factory.info)); });
}

TEST(ModuleConformance, TheChecksPassSoundModulesAndCatchEachFault) {
    EXPECT_EQ(failuresOfModule<GoodDelay>(), std::vector<std::string>{});
    EXPECT_EQ(failuresOfModule<Instrument<false>>(), std::vector<std::string>{});

    struct Fault {
        std::vector<std::string> failures;
        std::string_view shows;
    };
    Fault const faults[] = {
        {failuresOfModule<Overflows>(), "1e6 spike"},
        {failuresOfModule<HidesLatency>(), "reports a latency of 0 frames but an impulse peaks at frame 2"},
        {failuresOfModule<KeepsState>(), "after reset the module does not sound"},
        {failuresOfModule<Allocates>(), "allocated or freed memory"},
        {failuresOfModule<SkipsAFrame>(), "unwritten samples show as NaN"},
        {failuresOfModule<Instrument<true>>(), "made no sound from its notes"},
    };
    for (Fault const& fault : faults) {
        SCOPED_TRACE(std::string(fault.shows));
        EXPECT_TRUE(anyHolds(fault.failures, fault.shows))
            << "the checks report " << fault.failures.size() << " failure(s)"
            << (fault.failures.empty() ? std::string() : ", the first: " + fault.failures.front());
    }
}

}  // namespace
