// A strict host's walk through the plug-in: instances made and dropped in loops, activated
// at the usual rates and at block sizes from 1 to 4096, its state saved, loaded and refused
// when damaged, every parameter's text read back on a grid, and the host's writes found in
// a state saved at once.

#include <clap/events.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/process.h>
#include <clap/stream.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "ClapTestHost.h"
#include "kv/plugin/Parameters.h"

namespace {

using kv::test::ClapTestHost;
using Bytes = std::vector<std::uint8_t>;

// The instance is created but not initialised, and the caller has to destroy it. CLAP expects the
// host record to outlive it, so the tests declare their host before any instance.
clap_plugin_t const* made(ClapTestHost& host) {
    auto const* factory = kv::test::clapFactory();
    return factory->create_plugin(factory, &host.host, "audio.korvel.instrument");
}

/// An initialised instance for the scope.
struct Walked {
    // A failed init destroys the instance at once and leaves plugin null, so tests check plugin
    // before they touch params or state. Extensions are fetched only after init, since CLAP
    // doesn't allow asking for them earlier.
    explicit Walked(ClapTestHost& host) : plugin(made(host)) {
        if (plugin != nullptr && !plugin->init(plugin)) {
            plugin->destroy(plugin);
            plugin = nullptr;
        }
        if (plugin == nullptr) return;
        params = static_cast<clap_plugin_params_t const*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        state = static_cast<clap_plugin_state_t const*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    }
    ~Walked() {
        if (plugin != nullptr) plugin->destroy(plugin);
    }
    // A copy would destroy the same instance a second time.
    Walked(Walked const&) = delete;
    Walked& operator=(Walked const&) = delete;

    Bytes save() const {
        Bytes bytes;
        clap_ostream_t out{&bytes,
                           [](clap_ostream_t const* s, void const* data, std::uint64_t size) -> std::int64_t {
                               auto* into = static_cast<Bytes*>(s->ctx);
                               auto const* from = static_cast<std::uint8_t const*>(data);
                               // Takes the whole chunk and reports its full size, so the plug-in
                               // never sees a short write. Chunks are appended in call order.
                               into->insert(into->end(), from, from + size);
                               return static_cast<std::int64_t>(size);
                           }};
        EXPECT_TRUE(state->save(plugin, &out));
        return bytes;
    }
    bool load(Bytes const& bytes) const {
        struct Reading {
            Bytes const* bytes;
            std::size_t at = 0;
        } reading{&bytes};
        clap_istream_t in{
            &reading, [](clap_istream_t const* s, void* data, std::uint64_t size) -> std::int64_t {
                auto* from = static_cast<Reading*>(s->ctx);
                // Hands out what is left at most, then 0, which CLAP reads as the end of the
                // stream. With 5 bytes stored, a request for 8 gets 5 and the next one gets 0.
                std::size_t const n = std::min<std::size_t>(size, from->bytes->size() - from->at);
                // An empty vector may have a null data pointer, which memcpy must not be given
                // even for zero bytes.
                if (n > 0) std::memcpy(data, from->bytes->data() + from->at, n);
                from->at += n;
                return static_cast<std::int64_t>(n);
            }};
        return state->load(plugin, &in);
    }
    /// The values as a host's flush delivers them.
    void flush(std::vector<clap_event_param_value_t> const& values) const {
        struct List {
            std::vector<clap_event_param_value_t> const* values;
        } list{&values};
        // The list and its events live only for this call, which is as long as CLAP lets the
        // plug-in use them.
        clap_input_events_t in{
            &list,
            [](clap_input_events_t const* l) {
                return static_cast<std::uint32_t>(static_cast<List const*>(l->ctx)->values->size());
            },
            [](clap_input_events_t const* l, std::uint32_t index) {
                // The header is the event's first member, so the plug-in can cast this pointer
                // back to the full event once it has read the type.
                return &(*static_cast<List const*>(l->ctx)->values)[index].header;
            }};
        params->flush(plugin, &in, nullptr);
    }

    // Null when creation or init failed.
    clap_plugin_t const* plugin;
    clap_plugin_params_t const* params = nullptr;
    clap_plugin_state_t const* state = nullptr;
};

// Tests name parameters by slot, while events carry CLAP ids, so the slot is translated here.
clap_event_param_value_t valueEvent(std::size_t slot, double value) {
    return kv::test::paramValue(kv::host::parameters::clapIdOf(slot), value);
}

TEST(ClapWalk, InstancesMadeAndDroppedInLoops) {
    ClapTestHost host;
    for (int round = 0; round < 3; ++round) {
        clap_plugin_t const* never = made(host);
        ASSERT_NE(never, nullptr);
        never->destroy(never);  // made and dropped without init
        // Two instances share one host and are alive together. Both are destroyed at the end of
        // the round, second before first, so the next round starts with none from this test.
        Walked first(host);
        Walked second(host);
        ASSERT_NE(first.plugin, nullptr);
        ASSERT_NE(second.plugin, nullptr);
        EXPECT_TRUE(first.plugin->activate(first.plugin, 48000.0, 1, 256));
        // CLAP wants an instance deactivated before it is destroyed, which the destructor does not
        // do itself.
        first.plugin->deactivate(first.plugin);
    }
}

/// At each rate and largest block, blocks of that size and of one frame, with a note,
/// play finite samples without allocating.
TEST(ClapWalk, ActivatesAtEachRateAndBlockSize) {
    // One instance goes through all 12 pairs of rate and block size, so each activation after the
    // first also tests what the previous one left behind.
    ClapTestHost host;
    Walked walked(host);
    ASSERT_NE(walked.plugin, nullptr);
    clap_event_note_t note{};
    note.header = {sizeof(note), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0};
    note.key = 60;
    note.velocity = 0.8;
    for (double const rate : {44100.0, 48000.0, 96000.0}) {
        for (std::uint32_t const block : {1u, 64u, 1000u, 4096u}) {
            ASSERT_TRUE(walked.plugin->activate(walked.plugin, rate, 1, block)) << rate << " " << block;
            ASSERT_TRUE(walked.plugin->start_processing(walked.plugin));
            // Sized to the largest block announced to activate; no call below asks for more frames
            // than that.
            std::vector<float> left(block), right(block);
            float* channels[2] = {left.data(), right.data()};
            clap_audio_buffer_t output{};
            output.data32 = channels;
            output.channel_count = 2;
            bool noteSent = false;
            // The one-frame call between two full blocks checks that the size may change from call
            // to call. For block 1 all three calls are one frame long.
            for (std::uint32_t const frames : {block, 1u, block}) {
                clap_event_header_t const* events[1] = {&note.header};
                struct List {
                    clap_event_header_t const* const* events;
                    // The note goes out with the first block of each activation only; the other
                    // two blocks get an empty list.
                    std::uint32_t count;
                } list{events, noteSent ? 0u : 1u};
                noteSent = true;
                clap_input_events_t in{
                    &list,
                    [](clap_input_events_t const* l) { return static_cast<List const*>(l->ctx)->count; },
                    [](clap_input_events_t const* l, std::uint32_t index) {
                        return static_cast<List const*>(l->ctx)->events[index];
                    }};
                clap_process_t process{};
                // In CLAP, -1 says that the host has no steady sample clock.
                process.steady_time = -1;
                process.frames_count = frames;
                process.audio_outputs = &output;
                process.audio_outputs_count = 1;
                process.in_events = &in;
                {
                    // The inner braces end the scope before the sample checks, so only process,
                    // reset and the check of the status run inside it.
                    kv::test::AudioThreadScope audio("a block at each rate and size");
                    EXPECT_EQ(walked.plugin->process(walked.plugin, &process), CLAP_PROCESS_CONTINUE);
                    // A CLAP reset kills voices and clears buffers, so the second and third blocks
                    // start from a cleared state, with no note of their own.
                    walked.plugin->reset(walked.plugin);
                }
                // Looks only at the frames just played: after the one-frame call, the rest of the
                // buffers still holds the earlier block.
                for (std::uint32_t frame = 0; frame < frames; ++frame)
                    ASSERT_TRUE(std::isfinite(left[frame]) && std::isfinite(right[frame]))
                        << rate << " " << block;
            }
            walked.plugin->stop_processing(walked.plugin);
            walked.plugin->deactivate(walked.plugin);
        }
    }
}

/// Save, load and save give the same bytes; truncated, random and mutated states are
/// refused (or, when a mutation still reads, loaded) without harm, and a refused load
/// leaves the state as it was.
TEST(ClapWalk, StatesRoundTripAndDamagedOnesAreRefused) {
    ClapTestHost host;
    Walked walked(host);
    ASSERT_NE(walked.plugin, nullptr);
    walked.flush({valueEvent(1, 0.25), valueEvent(20, 0.5)});
    Bytes const saved = walked.save();
    // Also keeps the cuts and flips below in range: lengths 4 and 5 are real truncations, and size
    // - 5 is never zero as a divisor.
    ASSERT_GT(saved.size(), 16u);
    Walked other(host);
    ASSERT_TRUE(other.load(saved));
    // The second instance has only the loaded bytes to go by, so equal output shows that the state
    // carries everything it saves.
    EXPECT_EQ(other.save(), saved);

    // The fixed seed gives the same noise and flips on every run, so a failure can be repeated.
    std::mt19937 random(75);
    std::vector<Bytes> damaged;
    // From nothing at all to a state that lacks just its last byte. A state of 100 bytes would be
    // cut to 0, 4, 5, 50 and 99.
    for (std::size_t const length :
         {std::size_t{0}, std::size_t{4}, std::size_t{5}, saved.size() / 2, saved.size() - 1})
        damaged.emplace_back(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(length));
    for (int round = 0; round < 4; ++round) {
        // Between 64 and 319 bytes of noise.
        Bytes noise(64 + random() % 256);
        for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
        damaged.push_back(noise);
    }
    for (auto const& bytes : damaged) {
        EXPECT_FALSE(other.load(bytes)) << bytes.size() << " bytes";
        // Checked after each refusal, so a load that applied part of its input before giving up is
        // caught.
        EXPECT_EQ(other.save(), saved) << "a refused state changes nothing";
    }
    for (int round = 0; round < 24; ++round) {
        Bytes mutated = saved;
        // Flips one bit somewhere after the first five bytes. In a state of 105 bytes, the index
        // runs from 5 to 104.
        mutated[5 + random() % (mutated.size() - 5)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        // Either answer is accepted, since a flipped bit may still leave a readable state; only a
        // refusal has to leave the old state in place.
        if (!other.load(mutated)) {
            EXPECT_EQ(other.save(), saved) << round;
        }
        // A mutation that loaded has changed the instance, so the good state is put back before
        // the next round compares against it.
        ASSERT_TRUE(other.load(saved));
    }
}

/// Every parameter's text reads back to a value with the same text at 201 points of its
/// range; a text without a number is refused.
TEST(ClapWalk, ParameterTextsReadBackOnAGrid) {
    ClapTestHost host;
    Walked walked(host);
    ASSERT_NE(walked.plugin, nullptr);
    std::uint32_t const count = walked.params->count(walked.plugin);
    for (std::uint32_t index = 0; index < count; ++index) {
        clap_param_info_t info{};
        ASSERT_TRUE(walked.params->get_info(walked.plugin, index, &info));
        for (int step = 0; step <= 200; ++step) {
            // Both ends are included: for a range of 0 to 1, step 0 gives 0, step 50 gives 0.25
            // and step 200 gives 1.
            double const value = info.min_value + (info.max_value - info.min_value) * step / 200.0;
            char text[64];
            ASSERT_TRUE(walked.params->value_to_text(walked.plugin, info.id, value, text, sizeof text));
            double back = -1.0;
            ASSERT_TRUE(walked.params->text_to_value(walked.plugin, info.id, text, &back)) << text;
            char again[64];
            // Texts are compared rather than values, because a text may be rounded and back may
            // then differ slightly from value.
            ASSERT_TRUE(walked.params->value_to_text(walked.plugin, info.id, back, again, sizeof again));
            EXPECT_STREQ(again, text) << info.name << " at " << value;
            // A small negative value rounded to one decimal can print a signed zero, as -0.04 does
            // with printf.
            EXPECT_NE(std::string(text), "-0.0 dB");
        }
        double ignored = 0.0;
        EXPECT_FALSE(walked.params->text_to_value(walked.plugin, info.id, "banana", &ignored)) << info.name;
    }
}

/// What a host writes is in the state it saves right after, with no tick between: the
/// gains, the bypass, a macro and automation slots (bound to nothing) alike.
TEST(ClapWalk, HostWritesAreInAStateSavedAtOnce) {
    struct Case {
        std::size_t slot;
        double value;
    };
    // Each case gets its own host and two new instances, so no value carries over from the case
    // before.
    for (Case const test :
         {Case{1, 0.25}, Case{0, 0.75}, Case{2, 1.0}, Case{4, 0.5}, Case{12, 0.3}, Case{75, 0.9}}) {
        ClapTestHost host;
        Walked saving(host);
        ASSERT_NE(saving.plugin, nullptr);
        // Nothing runs between this flush and the save, neither process nor on_main_thread, so
        // save itself has to pick up the pending write.
        saving.flush({valueEvent(test.slot, test.value)});
        Bytes const saved = saving.save();
        Walked loading(host);
        ASSERT_TRUE(loading.load(saved));
        // Lies outside the tested values, so a get_value that returned true without writing would
        // fail the comparison.
        double value = -1.0;
        ASSERT_TRUE(
            loading.params->get_value(loading.plugin, kv::host::parameters::clapIdOf(test.slot), &value));
        // The tolerance leaves room for a value kept as a float: 0.3 is then off by about 1e-8.
        EXPECT_NEAR(value, test.value, 1e-6) << test.slot;
    }
}

}  // namespace
