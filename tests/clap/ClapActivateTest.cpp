// What a host that never ticks meets: the instrument is there when activate or a state
// load returns, at every rate, also with many instances made at once on their own
// threads; and activate costs no memory per frame of the host's largest block.

#include <clap/events.h>
#include <clap/process.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "AudioThreadGuard.h"
#include "ClapInstance.h"
#include "ClapTestHost.h"
#include "kv/base/Json.h"

namespace {

using kv::test::ClapTestHost;
using kv::test::Instance;
using kv::test::playBlock;

/// The plug-in's log lines that name assets still loading when activate or a state load
/// gave up waiting (the log is in the test's own data folder).
std::string assetsNotReady() {
    char const* data = std::getenv("XDG_DATA_HOME");
    if (data == nullptr) return {};
    std::string found;
    std::error_code error;
    for (auto const& file : std::filesystem::directory_iterator(std::filesystem::path(data) / "Korvel" / "Logs", error)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);)
            if (line.find("still loading") != std::string::npos) found += line + "\n";
    }
    return found;
}

/// The loudest sample of frames [from, to) of both channels.
float peakOf(std::vector<float> const& left, std::vector<float> const& right, std::size_t from, std::size_t to) {
    float peak = 0.0f;
    for (std::size_t frame = from; frame < to; ++frame) peak = std::max({peak, std::abs(left[frame]), std::abs(right[frame])});
    return peak;
}

/// Plays `blocks` blocks of 512 frames, the note E3 at the first block's first frame,
/// between start and stop processing, with no timer tick; gives the loudest sample.
float playFromTheFirstNote(Instance const& instance, int blocks) {
    EXPECT_TRUE(instance.plugin->start_processing(instance.plugin));
    std::vector<float> left(512), right(512);
    clap_event_note_t const note = kv::test::noteEvent(CLAP_EVENT_NOTE_ON, 52);
    float peak = 0.0f;
    for (int block = 0; block < blocks; ++block) {
        playBlock(instance, left, right, block == 0 ? std::vector{&note.header} : std::vector<clap_event_header_t const*>{});
        peak = std::max(peak, peakOf(left, right, 0, 512));
    }
    instance.plugin->stop_processing(instance.plugin);
    return peak;
}

/// The rates the default instrument is played at, and how many instances load it at once.
/// Taking its minute and a half of samples to another rate costs the sanitizer build a
/// processor minute or more, and sixteen loads at once as much: past the 10 s activate
/// waits on a busy machine. There it plays at its own rate with four instances, and the
/// optimised build plays every rate with sixteen.
#ifdef KV_CLAP_SANITIZED
constexpr std::array<double, 1> rates{48000.0};
constexpr std::size_t instancesAtOnce = 4;
#else
constexpr std::array<double, 4> rates{44100.0, 48000.0, 96000.0, 192000.0};
constexpr std::size_t instancesAtOnce = 16;
#endif

/// The default instrument sounds from the first note after activate at each usual rate,
/// with a timer registered and never fired.
TEST(ClapActivate, TheFirstNoteSoundsWithoutATimerTickAtEveryRate) {
    for (double const rate : rates) {
        ClapTestHost host(true);
        Instance instance(host);
        ASSERT_NE(instance.plugin, nullptr);
        ASSERT_TRUE(instance.plugin->activate(instance.plugin, rate, 1, 512));
        EXPECT_GT(playFromTheFirstNote(instance, 8), 1e-3f) << rate << " Hz: silent without a tick\n"
                                                            << assetsNotReady();
        instance.plugin->deactivate(instance.plugin);
    }
}

/// A rate change reloads the instrument before activate returns.
TEST(ClapActivate, ARateChangeSoundsAtOnce) {
    if (rates.size() < 2) GTEST_SKIP() << "the optimised build plays a rate change (see `rates`)";
    ClapTestHost host(true);
    Instance instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    for (double const rate : {48000.0, rates[rates.size() > 2 ? 2 : 0]}) {
        ASSERT_TRUE(instance.plugin->activate(instance.plugin, rate, 1, 512));
        EXPECT_GT(playFromTheFirstNote(instance, 8), 1e-3f) << rate << " Hz\n" << assetsNotReady();
        instance.plugin->deactivate(instance.plugin);
    }
}

/// An offline render straight after a state load (no tick between): the state's session,
/// whose sampler instrument must be loaded, sounds from the render's first note. Before
/// it the instance played a session without an instrument, so any sound is the state's.
TEST(ClapActivate, AnOfflineRenderStraightAfterAStateLoadSoundsFromItsFirstNote) {
    ClapTestHost host(true);
    Instance instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    std::vector<std::uint8_t> const sampler = kv::test::editedState(instance, [](kv::json&) {});
    std::vector<std::uint8_t> const silent = kv::test::editedState(
        instance, [](kv::json& session) { session["tracks"][0]["input"]["source"] = "audio"; });
    ASSERT_TRUE(kv::test::loadState(instance, silent));
    ASSERT_TRUE(instance.plugin->activate(instance.plugin, 48000.0, 1, 512));
    EXPECT_LT(playFromTheFirstNote(instance, 4), 1e-5f) << "no instrument, no sound";
    ASSERT_TRUE(kv::test::loadState(instance, sampler));
    EXPECT_GT(playFromTheFirstNote(instance, 8), 1e-3f) << "the state's instrument is heard at once";
    instance.plugin->deactivate(instance.plugin);
    // The same when the state comes between activate and the first block.
    ASSERT_TRUE(kv::test::loadState(instance, silent));
    ASSERT_TRUE(instance.plugin->activate(instance.plugin, 48000.0, 1, 512));
    ASSERT_TRUE(kv::test::loadState(instance, sampler));
    EXPECT_GT(playFromTheFirstNote(instance, 8), 1e-3f) << "a state loaded before the first block";
    instance.plugin->deactivate(instance.plugin);
}

/// Sixteen instances (four in the sanitizer build), each made, activated and played on a
/// thread of its own at the same time, all sound from their first note.
TEST(ClapActivate, SixteenInstancesMadeOnSixteenThreadsAllSound) {
    constexpr std::size_t count = instancesAtOnce;
    std::array<float, count> peaks{};
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < count; ++index) {
        threads.emplace_back([&peaks, index] {
            ClapTestHost host(true);
            Instance instance(host);
            if (instance.plugin == nullptr || !instance.plugin->activate(instance.plugin, 48000.0, 1, 512)) return;
            peaks[index] = playFromTheFirstNote(instance, 8);
            instance.plugin->deactivate(instance.plugin);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t index = 0; index < count; ++index) EXPECT_GT(peaks[index], 1e-3f) << "instance " << index;
    if (HasFailure()) ADD_FAILURE() << assetsNotReady();
}

/// The process's resident memory in bytes.
std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

/// A host may offer any largest block up to 2^32 - 1 frames: activate then allocates
/// nothing per frame (the resident memory grows by far less than a byte a frame) and the
/// instance still plays a block longer than the engine's own.
TEST(ClapActivate, ActivateAllocatesNothingPerFrameOfTheLargestBlock) {
    ClapTestHost host(true);
    Instance instance(host);
    ASSERT_NE(instance.plugin, nullptr);
    // The instrument loads once; what follows only prepares again at the same rate.
    ASSERT_TRUE(instance.plugin->activate(instance.plugin, 48000.0, 1, 512));
    instance.plugin->deactivate(instance.plugin);
    for (std::uint32_t const largest : {1u << 20, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())}) {
        std::int64_t const before = residentBytes();
        ASSERT_TRUE(instance.plugin->activate(instance.plugin, 48000.0, 1, largest)) << largest;
        std::int64_t const grown = residentBytes() - before;
        // Stops at the first that grows: a larger one would take the machine's memory.
        ASSERT_LT(grown, 32 << 20) << largest << " frames: " << grown / 1024 << " KiB";
        if (largest == (1u << 20)) {
            // A block of 8192 frames plays in the engine's pieces.
            std::vector<float> left(8192), right(8192);
            clap_event_note_t const note = kv::test::noteEvent(CLAP_EVENT_NOTE_ON, 52, 0, 4000);
            ASSERT_TRUE(instance.plugin->start_processing(instance.plugin));
            playBlock(instance, left, right, {&note.header});
            instance.plugin->stop_processing(instance.plugin);
            float const before = peakOf(left, right, 0, 4000);
            float const after = peakOf(left, right, 4000, 8192);
            EXPECT_LT(before, 1e-5f) << "silence before the note";
            EXPECT_GT(after, 1e-3f) << "the note at frame 4000";
        }
        instance.plugin->deactivate(instance.plugin);
    }
}

}  // namespace
