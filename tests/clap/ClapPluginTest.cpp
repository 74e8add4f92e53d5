#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/process.h>
#include <clap/stream.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AudioThreadGuard.h"
#include "ClapInstance.h"
#include "ClapTestHost.h"
#include "PlantedLeftovers.h"
#include "PrivateXvfb.h"
#include "kv/base/Json.h"
#include "kv/plugin/Parameters.h"
#include "kv/session/TrackEdits.h"

namespace {

using kv::test::ByteStreams;
using kv::test::ClapTestHost;
using kv::test::editedState;
using kv::test::InputEvents;
using kv::test::Instance;
using kv::test::loadState;
using kv::test::OutputEvents;
using kv::test::pluginId;

constexpr clap_id inputGainId = 1706566249u;

using kv::test::paramValue;

TEST(ClapEntry, EntryFactoryAndDescriptor) {
    auto const* entry = kv::test::clapEntry();
    ASSERT_NE(entry, nullptr);
    // The version of the headers both sides are built against.
    clap_version_t const headers = CLAP_VERSION;
    EXPECT_EQ(entry->clap_version.major, headers.major);
    EXPECT_EQ(entry->clap_version.minor, headers.minor);
    EXPECT_EQ(entry->clap_version.revision, headers.revision);
    EXPECT_NE(entry->get_factory(CLAP_PLUGIN_FACTORY_ID), nullptr);
    EXPECT_EQ(entry->get_factory("clap.plugin-factory.more"), nullptr);
    EXPECT_EQ(entry->get_factory("clap.preset-discovery-factory/2"), nullptr);
    auto const* factory = kv::test::clapFactory();
    EXPECT_EQ(factory->get_plugin_count(factory), 1u);
    EXPECT_EQ(factory->get_plugin_descriptor(factory, 1), nullptr);
    auto const* descriptor = factory->get_plugin_descriptor(factory, 0);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->clap_version.major, headers.major);
    EXPECT_EQ(descriptor->clap_version.minor, headers.minor);
    EXPECT_EQ(descriptor->clap_version.revision, headers.revision);
    EXPECT_STREQ(descriptor->id, pluginId);
    EXPECT_STREQ(descriptor->name, "Korvel Instrument");
    EXPECT_STREQ(descriptor->vendor, "Korvel");
    EXPECT_STREQ(descriptor->version, "1.0.0");
    EXPECT_STREQ(descriptor->description, "Guitar rigs played from MIDI");
    EXPECT_STREQ(descriptor->url, "https://korvel.audio");
    EXPECT_STREQ(descriptor->manual_url, "");
    EXPECT_STREQ(descriptor->support_url, "");
    std::vector<std::string> features;
    for (auto const* feature = descriptor->features; *feature != nullptr; ++feature) features.emplace_back(*feature);
    EXPECT_EQ(features, (std::vector<std::string>{"instrument", "synthesizer", "stereo"}));
}

TEST(ClapEntry, CreatePluginRefusals) {
    auto const* factory = kv::test::clapFactory();
    ClapTestHost host;
    EXPECT_EQ(factory->create_plugin(factory, nullptr, pluginId), nullptr);
    EXPECT_EQ(factory->create_plugin(factory, &host.host, "audio.korvel.instrument2"), nullptr);
    EXPECT_EQ(factory->create_plugin(factory, &host.host, nullptr), nullptr);
    ClapTestHost old;
    old.host.clap_version = {0, 19, 0};
    EXPECT_EQ(factory->create_plugin(factory, &old.host, pluginId), nullptr);
}

// The plug-in's start sweeps what interrupted installs and imports left, as the app's does
// (the leftovers were planted before the process's first instance).
TEST(ClapPlugin, TheFirstInstanceSweepsOldLeftovers) {
    ClapTestHost host;
    Instance const instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    char const* const dataRoot = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataRoot, nullptr);
    EXPECT_TRUE(kv::test::leftoversSwept(dataRoot));
}

TEST(ClapPlugin, PortsAndParameterInfo) {
    ClapTestHost host;
    Instance instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    auto const* audio = instance.extension<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
    auto const* notes = instance.extension<clap_plugin_note_ports_t>(CLAP_EXT_NOTE_PORTS);
    auto const* params = instance.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    EXPECT_EQ(instance.extension<void>("clap.gui.more"), nullptr);
    auto const* gui = instance.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    ASSERT_NE(gui, nullptr) << "the build has the editor, display or not";
    if (!kv::test::xDisplayOpened) {
        EXPECT_FALSE(gui->create(instance.plugin, CLAP_WINDOW_API_X11, false)) << "no X display to open";
        EXPECT_FALSE(gui->set_parent(instance.plugin, nullptr));
        gui->destroy(instance.plugin);
    }
    EXPECT_EQ(audio->count(instance.plugin, true), 0u);
    EXPECT_EQ(audio->count(instance.plugin, false), 1u);
    clap_audio_port_info_t port{};
    ASSERT_TRUE(audio->get(instance.plugin, 0, false, &port));
    EXPECT_EQ(port.id, 2u);
    EXPECT_STREQ(port.name, "Output");
    EXPECT_EQ(port.channel_count, 2u);
    EXPECT_STREQ(port.port_type, CLAP_PORT_STEREO);
    EXPECT_EQ(port.flags, CLAP_AUDIO_PORT_IS_MAIN);
    EXPECT_EQ(port.in_place_pair, CLAP_INVALID_ID);
    EXPECT_FALSE(audio->get(instance.plugin, 0, true, &port));
    clap_note_port_info_t notePort{};
    ASSERT_TRUE(notes->get(instance.plugin, 0, true, &notePort));
    EXPECT_STREQ(notePort.name, "MIDI");
    EXPECT_EQ(notePort.preferred_dialect, CLAP_NOTE_DIALECT_MIDI);
    EXPECT_EQ(notePort.supported_dialects, CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI);
    EXPECT_EQ(notes->count(instance.plugin, false), 0u);
    EXPECT_FALSE(notes->get(instance.plugin, 0, false, &notePort));
    ASSERT_EQ(params->count(instance.plugin), 76u);
    for (std::uint32_t index = 0; index < 76; ++index) {
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(instance.plugin, index, &info));
        clap_param_info_flags const switches = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_BYPASS;
        EXPECT_EQ(info.flags, CLAP_PARAM_IS_AUTOMATABLE | (index == 2 ? switches : 0)) << index;
    }
    clap_param_info_t info{};
    EXPECT_FALSE(params->get_info(instance.plugin, 76, &info));
    char text[8];
    ASSERT_TRUE(params->value_to_text(instance.plugin, inputGainId, 0.25, text, sizeof text));
    EXPECT_STREQ(text, "-12.0 d");
    double value = 0;
    ASSERT_TRUE(params->text_to_value(instance.plugin, inputGainId, "+30 dB", &value));
    EXPECT_EQ(value, 1.0);
    EXPECT_FALSE(params->text_to_value(instance.plugin, 12345, "1", &value));
    EXPECT_FALSE(params->text_to_value(instance.plugin, inputGainId, nullptr, &value));
    EXPECT_FALSE(params->value_to_text(instance.plugin, inputGainId, 0.5, text, 0));
    EXPECT_FALSE(params->value_to_text(instance.plugin, 12345, 0.5, text, sizeof text));
    EXPECT_FALSE(params->get_value(instance.plugin, 12345, &value));
    ASSERT_TRUE(params->get_value(instance.plugin, inputGainId, &value));
    EXPECT_FLOAT_EQ(static_cast<float>(value), 0.5f) << "0 dB";
}

/// A clamped host value comes back once, after a tick, as one full parameter event.
void expectEcho(Instance& instance, auto tick) {
    auto const* params = instance.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    auto const first = paramValue(inputGainId, 1.5);
    auto const quiet = paramValue(kv::host::parameters::clapIdOf(5), 0.25);
    InputEvents in;
    in.events.push_back(&first.header);
    in.events.push_back(&quiet.header);
    OutputEvents out;
    params->flush(instance.plugin, &in.list, &out.list);
    tick();
    InputEvents none;
    params->flush(instance.plugin, &none.list, &out.list);
    ASSERT_EQ(out.values.size(), 1u);
    auto const& echo = out.values[0];
    EXPECT_EQ(echo.header.size, 56u);
    EXPECT_EQ(echo.param_id, inputGainId);
    EXPECT_EQ(echo.value, 1.0);
    EXPECT_EQ(echo.note_id, -1);
    EXPECT_EQ(echo.port_index, -1);
    EXPECT_EQ(echo.channel, -1);
    EXPECT_EQ(echo.key, -1);
}

TEST(ClapPlugin, TicksByTheHostTimer) {
    ClapTestHost host(true);
    Instance instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    EXPECT_EQ(host.timerPeriodMs, 33u);
    ASSERT_NE(host.timerId, CLAP_INVALID_ID);
    auto const* timer = instance.extension<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
    expectEcho(instance, [&] { timer->on_timer(instance.plugin, host.timerId); });
}

TEST(ClapPlugin, TicksByMainThreadCallbacksWithoutATimer) {
    ClapTestHost host(false);
    Instance instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host.callbackRequests < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(host.callbackRequests, 2);
    expectEcho(instance, [&] { instance.plugin->on_main_thread(instance.plugin); });
}

TEST(ClapPlugin, StateThroughOneByteReadsAndWithAHostTrailer) {
    ClapTestHost host;
    Instance source(host);
    ASSERT_NE(source.plugin, nullptr);
    auto const* state = source.extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    ByteStreams saved;
    ASSERT_TRUE(state->save(source.plugin, &saved.out));
    ASSERT_FALSE(saved.bytes.empty());
    Instance target(host);
    ASSERT_TRUE(state->load(target.plugin, &saved.in));
    ByteStreams trailed;
    std::string const tail = "host data then JUCEPrivateData";
    trailed.bytes.resize(saved.bytes.size() + tail.size());
    std::memcpy(trailed.bytes.data(), saved.bytes.data(), saved.bytes.size());
    std::memcpy(trailed.bytes.data() + saved.bytes.size(), tail.data(), tail.size());
    EXPECT_TRUE(state->load(target.plugin, &trailed.in));
    ByteStreams junk;
    junk.bytes.assign(3, 1);
    EXPECT_FALSE(state->load(target.plugin, &junk.in));
}

void tick(Instance const& instance, ClapTestHost const& host) {
    instance.extension<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT)->on_timer(instance.plugin, host.timerId);
}

/// The loudest sample of each output channel.
struct Peaks {
    float left = 0.0f;
    float right = 0.0f;
};

/// Activates the instance and plays up to `blocks` blocks of 512 frames under the
/// allocation guard, the note E3 on every block that `strikes` picks, ticking the main
/// thread every 8 blocks (after `pause`, for the engine's workers); stops early once both
/// channels sounded. Then flushes, stops and deactivates.
Peaks playNote(Instance const& instance, ClapTestHost const& host, int blocks, bool (*strikes)(int block),
               std::chrono::milliseconds pause) {
    EXPECT_TRUE(instance.plugin->activate(instance.plugin, 48000.0, 1, 512));
    EXPECT_TRUE(instance.plugin->start_processing(instance.plugin));
    tick(instance, host);  // the new session's graph is built on the main thread
    std::vector<float> left(512), right(512);
    float* channels[2] = {left.data(), right.data()};
    clap_audio_buffer_t output{};
    output.data32 = channels;
    output.channel_count = 2;
    clap_event_note_t const note = kv::test::noteEvent(CLAP_EVENT_NOTE_ON, 52);
    clap_event_transport_t transport{};
    transport.flags = CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_IS_PLAYING;
    transport.song_pos_beats = CLAP_BEATTIME_FACTOR;
    InputEvents in;
    OutputEvents out;
    auto const* params = instance.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    Peaks peaks;
    for (int block = 0; block < blocks && (peaks.left <= 1e-3f || peaks.right <= 1e-3f); ++block) {
        if (strikes(block)) in.events.push_back(&note.header);
        clap_process_t process{};
        process.steady_time = -1;
        process.frames_count = 512;
        process.transport = &transport;
        process.audio_outputs = &output;
        process.audio_outputs_count = 1;
        process.in_events = &in.list;
        process.out_events = &out.list;
        {
            kv::test::AudioThreadScope audio("the plug-in's process");
            EXPECT_EQ(instance.plugin->process(instance.plugin, &process), CLAP_PROCESS_CONTINUE);
        }
        in.events.clear();
        for (std::size_t frame = 0; frame < 512; ++frame) {
            EXPECT_TRUE(std::isfinite(left[frame]) && std::isfinite(right[frame])) << block << " " << frame;
            peaks.left = std::max(peaks.left, std::abs(left[frame]));
            peaks.right = std::max(peaks.right, std::abs(right[frame]));
        }
        if (block % 8 == 0) {
            std::this_thread::sleep_for(pause);
            tick(instance, host);
        }
    }
    {
        InputEvents none;
        kv::test::AudioThreadScope audio("the plug-in's flush");
        params->flush(instance.plugin, &none.list, &out.list);
    }
    instance.plugin->stop_processing(instance.plugin);
    instance.plugin->deactivate(instance.plugin);
    return peaks;
}

TEST(ClapPlugin, NoteIntoASoundingSessionUnderTheGuard) {
    ClapTestHost host;
    Instance instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    ASSERT_TRUE(loadState(instance, editedState(instance, [](kv::json& session) {
                              kv::session::useInstrument(session, "core.instrument.strings");
                          })));
    // The graph reaches the audio thread within a few blocks; the note follows it.
    Peaks const peaks = playNote(instance, host, 40, [](int block) { return block == 8; }, {});
    EXPECT_GT(peaks.left, 1e-3f);
    EXPECT_GT(peaks.right, 1e-3f);
}

TEST(ClapPlugin, TheDefaultSessionPlaysTheFactoryInstrument) {
    // As a host first loads it: no state, the sampler with the default instrument of the
    // factory content. The instrument loads on a worker (seconds in a loaded sanitizer
    // build); the note is struck again every 48 blocks until it sounds, for up to about
    // 25 s of pauses.
    ClapTestHost host;
    Instance instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    Peaks const peaks = playNote(
        instance, host, 20000, [](int block) { return block % 48 == 4; }, std::chrono::milliseconds(10));
    EXPECT_GT(peaks.left, 1e-3f)
        << "no sound from the default session: is the factory content beside the plug-in?";
    EXPECT_GT(peaks.right, 1e-3f);
}

void useStrings(kv::json& session) { kv::session::useInstrument(session, "core.instrument.strings"); }

/// An activated instance playing the strings instrument (or the session `edit` makes),
/// fed blocks of up to 4096 frames under the allocation guard; `play` gives the block's
/// output (left channel).
class Sounding {
public:
    explicit Sounding(void (*edit)(kv::json& session) = useStrings) : instance(host) {
        EXPECT_NE(instance.plugin, nullptr);
        if (instance.plugin == nullptr) return;
        EXPECT_TRUE(loadState(instance, editedState(instance, edit)));
        EXPECT_TRUE(instance.plugin->activate(instance.plugin, 48000.0, 1, 4096));
        EXPECT_TRUE(instance.plugin->start_processing(instance.plugin));
        tick(instance, host);  // the new session's graph is built on the main thread
        // The graph reaches the audio thread within a few blocks.
        for (int block = 0; block < 8; ++block) play({}, 512);
    }
    ~Sounding() {
        if (instance.plugin == nullptr) return;
        instance.plugin->stop_processing(instance.plugin);
        instance.plugin->deactivate(instance.plugin);
    }
    Sounding(Sounding const&) = delete;
    Sounding& operator=(Sounding const&) = delete;

    std::vector<float> const& play(std::vector<clap_event_header_t const*> events, std::uint32_t frames) {
        left.assign(frames, 0.0f);
        right.assign(frames, 0.0f);
        OutputEvents out;
        kv::test::playBlock(instance, left, right, std::move(events), &out.list);
        return left;
    }
    /// Plays 512-frame blocks until one peaks above -60 dBFS; false after 2 s.
    bool playUntilSounding() {
        for (int block = 0; block < 200; ++block)
            if (peakOf(play({}, 512)) > 1e-3f) return true;
        return false;
    }
    static float peakOf(std::span<float const> samples) {
        float peak = 0.0f;
        for (float const sample : samples) peak = std::max(peak, std::abs(sample));
        return peak;
    }
    static clap_event_note_t note(std::uint16_t type, std::int16_t key, std::int16_t channel, std::uint32_t time = 0,
                                  std::int32_t id = -1) {
        return kv::test::noteEvent(type, key, channel, time, id);
    }

    ClapTestHost host;
    Instance instance;
    std::vector<float> left, right;
};

/// What ends a held note (struck with note id 7): a note off, a choke, and their
/// wildcard forms (key or channel -1), a note off or choke naming its id alone, a note off
/// in a call without frames, a host's reset; within 3 s the output is below -80 dBFS.
/// Held without any, or past a note off for another id, the note still sounds then.
TEST(ClapPlugin, HeldNotesEndByNoteOffChokeWildcardIdOrReset) {
    struct Case {
        char const* what;
        std::uint16_t type;
        std::int16_t key, channel;
        std::int32_t id = -1;
        std::uint32_t frames = 512;  ///< of the call with the note off
        bool reset = false;
        bool ends = true;
    };
    for (Case const test : {Case{"held", 0, 0, 0, -1, 512, false, false},
                            Case{"note off", CLAP_EVENT_NOTE_OFF, 52, 3},
                            Case{"note off for every key", CLAP_EVENT_NOTE_OFF, -1, 3},
                            Case{"note off on every channel", CLAP_EVENT_NOTE_OFF, 52, -1},
                            Case{"note off by its id alone", CLAP_EVENT_NOTE_OFF, -1, -1, 7},
                            Case{"note off for another id", CLAP_EVENT_NOTE_OFF, -1, -1, 8, 512, false, false},
                            Case{"note off in a call without frames", CLAP_EVENT_NOTE_OFF, 52, 3, -1, 0},
                            Case{"choke", CLAP_EVENT_NOTE_CHOKE, 52, 3},
                            Case{"choke by its id alone", CLAP_EVENT_NOTE_CHOKE, -1, -1, 7},
                            Case{"choke of every key and channel", CLAP_EVENT_NOTE_CHOKE, -1, -1},
                            Case{"reset", 0, 0, 0, -1, 512, true}}) {
        Sounding sounding;
        ASSERT_NE(sounding.instance.plugin, nullptr);
        auto const on = Sounding::note(CLAP_EVENT_NOTE_ON, 52, 3, 0, 7);
        sounding.play({&on.header}, 512);
        ASSERT_TRUE(sounding.playUntilSounding()) << test.what;
        auto const end = Sounding::note(test.type, test.key, test.channel, 0, test.id);
        std::vector<clap_event_header_t const*> events;
        if (test.type != 0) events.push_back(&end.header);
        if (test.reset) {
            kv::test::AudioThreadScope audio("the plug-in's reset");
            sounding.instance.plugin->reset(sounding.instance.plugin);
        }
        float peak = Sounding::peakOf(sounding.play(events, test.frames));
        if (test.reset) {
            EXPECT_LT(peak, 1e-4f) << "a reset silences at once";
        }
        for (int block = 0; block < 280; ++block) peak = Sounding::peakOf(sounding.play({}, 512));
        if (test.ends) {
            EXPECT_LT(peak, 1e-4f) << test.what;
        } else {
            EXPECT_GT(peak, 1e-4f) << test.what << ": the note still sounds";
        }
    }
}

/// The tone generator alone (its 440 Hz sine straight to the output) holding A4.
void toneAlone(kv::json& session) {
    kv::session::useInstrument(session, "core.instrument.tone");
    session["tracks"][0]["rig"] = {{"nodes", kv::json::array()},
                                   {"connections", kv::json::array({{{"from", "input"}, {"to", "output"}}})}};
}

/// The largest step from one sample to the next: a click is a step far above a sine's.
float largestStep(std::span<float const> samples) {
    float step = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i) step = std::max(step, std::abs(samples[i] - samples[i - 1]));
    return step;
}

/// A choke of one key stops its voice within a few milliseconds and without a click (no
/// step larger than the sine's own), where a note off lets its release ring on.
TEST(ClapPlugin, AChokeStopsItsVoiceWithinMillisecondsWithoutAClick) {
    for (std::uint16_t const type : {CLAP_EVENT_NOTE_CHOKE, CLAP_EVENT_NOTE_OFF}) {
        Sounding sounding(toneAlone);
        ASSERT_NE(sounding.instance.plugin, nullptr);
        auto const on = Sounding::note(CLAP_EVENT_NOTE_ON, 69, 0);
        sounding.play({&on.header}, 512);
        ASSERT_TRUE(sounding.playUntilSounding());
        for (int block = 0; block < 10; ++block) sounding.play({}, 512);  // past the attack
        std::vector<float> const steady = sounding.play({}, 512);
        auto const end = Sounding::note(type, 69, 0);
        std::vector<float> const ending = sounding.play({&end.header}, 512);
        float const level = Sounding::peakOf(steady);
        // From 6 ms after the event on.
        float const after = Sounding::peakOf(std::span(ending).subspan(288));
        if (type == CLAP_EVENT_NOTE_CHOKE) {
            EXPECT_LT(after, 1e-6f) << "the choked voice is silent 6 ms on";
            EXPECT_LE(largestStep(ending), largestStep(steady) * 1.01f) << "a choke never clicks";
        } else {
            EXPECT_GT(after, level * 0.5f) << "a note off's release still rings 6 ms on";
        }
    }
}

/// A parameter value at frame 2048 of a 4096-frame block changes the sound from there:
/// the output gain falls to -60 dB in the block's second half, not in its first.
TEST(ClapPlugin, ParameterValuesTakeEffectAtTheirFrame) {
    Sounding sounding;
    ASSERT_NE(sounding.instance.plugin, nullptr);
    auto const on = Sounding::note(CLAP_EVENT_NOTE_ON, 52, 0);
    sounding.play({&on.header}, 512);
    ASSERT_TRUE(sounding.playUntilSounding());
    clap_id const outputGain = kv::host::parameters::clapIdOf(1);
    auto quiet = paramValue(outputGain, 0.0);
    quiet.header.time = 2048;
    std::vector<float> const& block = sounding.play({&quiet.header}, 4096);
    float const before = Sounding::peakOf(std::span(block).subspan(1024, 1024));
    float const after = Sounding::peakOf(std::span(block).subspan(3072, 1024));
    EXPECT_GT(before, 1e-3f) << "the first half plays at 0 dB";
    EXPECT_LT(after, before * 0.01f) << "the second half at -60 dB";
}

TEST(ClapPlugin, ABlockWithoutOutputsStillAppliesItsValues) {
    ClapTestHost host;
    Instance instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    ASSERT_TRUE(instance.plugin->activate(instance.plugin, 48000.0, 1, 256));
    clap_id const scene = kv::host::parameters::clapIdOf(3);
    auto const value = paramValue(scene, 0.75);
    InputEvents in;
    in.events.push_back(&value.header);
    clap_process_t process{};
    process.steady_time = -1;
    process.frames_count = 256;
    process.in_events = &in.list;
    {
        kv::test::AudioThreadScope audio("a block without outputs");
        EXPECT_EQ(instance.plugin->process(instance.plugin, &process), CLAP_PROCESS_CONTINUE);
    }
    double now = 0.0;
    ASSERT_TRUE(instance.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS)->get_value(instance.plugin, scene, &now));
    EXPECT_EQ(now, 0.75);
    instance.plugin->deactivate(instance.plugin);
}

/// A session whose graph delays the sound (a pitch shifter) changes the latency: while
/// active the host is asked to restart the plug-in, while inactive its latency is stale.
TEST(ClapPlugin, LatencyChangeAsksForARestartWhileActive) {
    auto const withShifter = [](kv::json& session) {
        session["tracks"][0]["rig"] = {
            {"nodes", kv::json::array({{{"id", "shift"}, {"module", "core.pitch.shifter"}}})},
            {"connections", kv::json::array({{{"from", "input"}, {"to", "shift"}}, {{"from", "shift"}, {"to", "output"}}})}};
    };
    for (bool const active : {true, false}) {
        ClapTestHost host;
        Instance instance(host);
        ASSERT_NE(instance.plugin, nullptr);
        ASSERT_TRUE(instance.plugin->activate(instance.plugin, 48000.0, 1, 256));
        if (!active) instance.plugin->deactivate(instance.plugin);
        tick(instance, host);
        ASSERT_EQ(host.restartRequests + host.latencyChanged, 0);
        ASSERT_TRUE(loadState(instance, editedState(instance, withShifter)));
        tick(instance, host);
        EXPECT_EQ(host.restartRequests, active ? 1 : 0) << active;
        EXPECT_EQ(host.latencyChanged, active ? 0 : 1) << active;
        auto const* latency = instance.extension<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
        EXPECT_EQ(latency->get(instance.plugin), 240u) << "the shifter's 5 ms at 48 kHz";
        if (active) instance.plugin->deactivate(instance.plugin);
    }
}

/// Qtractor's scanner, in a process of its own, finds the instrument with its editor
/// whether or not it has a display.
TEST(ClapScanner, QtractorFindsTheInstrumentAndItsEditorWithAndWithoutADisplay) {
#ifdef KV_CLAP_SANITIZED
    GTEST_SKIP() << "a sanitized plug-in file needs its runtime in the loading program";
#endif
    std::FILE* const which = popen("dpkg -L qtractor 2>/dev/null | grep /qtractor_plugin_scan$", "r");
    ASSERT_NE(which, nullptr);
    char path[512] = {};
    bool const found = std::fgets(path, sizeof path, which) != nullptr;
    pclose(which);
    if (!found) GTEST_SKIP() << "qtractor is not installed";
    path[std::strcspn(path, "\n")] = '\0';
    kv::test::PrivateXvfb server;
    ASSERT_FALSE(server.display().empty()) << server.why();
    for (std::string const& display : {std::string(), server.display()}) {
        std::string const environment = display.empty() ? "env -u DISPLAY " : "env DISPLAY=" + display + " ";
        std::string const command =
            std::string("echo 'CLAP:") + KV_CLAP_FILE + "' | " + environment + path + " 2>/dev/null";
        std::FILE* const scan = popen(command.c_str(), "r");
        ASSERT_NE(scan, nullptr);
        std::string output;
        char line[1024];
        while (std::fgets(line, sizeof line, scan) != nullptr) output += line;
        pclose(scan);
        // Name, audio inputs:outputs, MIDI inputs:outputs, parameters:outputs, then the
        // flags, the editor's first.
        EXPECT_NE(output.find("|Korvel Instrument|0:2|1:0|76:0|GUI,"), std::string::npos)
            << "display '" << display << "': " << output;
    }
}

}  // namespace
