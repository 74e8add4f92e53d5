// What a host's activate of the plug-in costs, and how soon the first note sounds: each
// round starts a fresh process per file and rate, which makes an instance, activates it
// with blocks of 512 (the time activate takes and the resident memory it adds), then plays
// blocks in real time with the note E3 struck every 48 blocks and a timer tick every
// 33 ms, as a host's main loop gives them, until one peaks above -60 dBFS (the time from
// the start of activate). Then it activates again for the largest blocks a host may
// offer, 2^20 frames and, where that added less than 64 MB, 2^31 - 1 frames (the time and
// the memory added). The files are measured in turn, round after round:
//   kv_plugin_activate [rounds] Korvel.clap [other.clap ...]

#include <clap/entry.h>
#include <clap/ext/timer-support.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/process.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PluginFile.h"
#include "Rounds.h"
#include "../ToolUsage.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double residentMb() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

clap_id timerId = CLAP_INVALID_ID;

/// The largest block activated, and what it took (ms, MB); nothing when activate failed.
struct Activation {
    double ms = -1, mb = -1;
};

Activation activate(clap_plugin_t const* plugin, double rate, std::uint32_t largest) {
    double const before = residentMb();
    Clock::time_point const start = Clock::now();
    if (!plugin->activate(plugin, rate, 1, largest)) return {};
    return {msSince(start), residentMb() - before};
}

/// One rate in the child: prints "activate MB firstSound hugeMs hugeMB maxMs maxMB".
int measure(char const* file, double rate) {
    std::optional<kv::bench::PluginFile> const opened = kv::bench::openPluginFile(file);
    if (!opened) return 1;
    auto const [entry, factory, descriptor] = *opened;

    static clap_host_timer_support_t timers{};
    timers.register_timer = [](clap_host_t const*, std::uint32_t, clap_id* id) {
        *id = timerId = 1;
        return true;
    };
    timers.unregister_timer = [](clap_host_t const*, clap_id) { return true; };
    clap_host_t const host = kv::bench::timingHost("kv_plugin_activate", &timers);
    clap_plugin_t const* plugin = factory->create_plugin(factory, &host, descriptor->id);
    if (plugin == nullptr || !plugin->init(plugin)) return 1;
    auto const* timer =
        static_cast<clap_plugin_timer_support_t const*>(plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));

    Clock::time_point const start = Clock::now();
    Activation const first = activate(plugin, rate, 512);
    if (first.ms < 0 || !plugin->start_processing(plugin)) return 1;
    std::vector<float> left(512), right(512);
    float* channels[2] = {left.data(), right.data()};
    clap_audio_buffer_t output{};
    output.data32 = channels;
    output.channel_count = 2;
    clap_event_note_t note{};
    note.header = {sizeof(note), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0};
    note.note_id = -1;
    note.key = 52;
    note.velocity = 0.9;
    clap_event_header_t const* struck = &note.header;
    struct List {
        clap_event_header_t const* const* event;
        std::uint32_t size;
    } list{&struck, 0};
    clap_input_events_t in{&list,
                           [](clap_input_events_t const* l) { return static_cast<List const*>(l->ctx)->size; },
                           [](clap_input_events_t const* l, std::uint32_t) {
                               return *static_cast<List const*>(l->ctx)->event;
                           }};
    auto const blockTime = std::chrono::duration<double>(512.0 / rate);
    Clock::time_point nextTick = start + std::chrono::milliseconds(33);
    double firstSound = -1;
    for (int block = 0; firstSound < 0 && msSince(start) < 60000; ++block) {
        list.size = block % 48 == 0 ? 1 : 0;
        clap_process_t process{};
        process.steady_time = -1;
        process.frames_count = 512;
        process.audio_outputs = &output;
        process.audio_outputs_count = 1;
        process.in_events = &in;
        plugin->process(plugin, &process);
        for (std::size_t frame = 0; frame < 512; ++frame)
            if (std::abs(left[frame]) > 1e-3f) firstSound = msSince(start);
        if (Clock::now() >= nextTick) {
            timer->on_timer(plugin, timerId);
            nextTick += std::chrono::milliseconds(33);
        }
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(blockTime * (block + 1)) +
                                      std::chrono::microseconds(static_cast<long>(first.ms * 1000)));
    }
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    Activation const huge = activate(plugin, rate, 1u << 20);
    plugin->deactivate(plugin);
    Activation largest;
    if (huge.mb >= 0 && huge.mb < 64) {
        largest = activate(plugin, rate, 0x7fffffffu);
        plugin->deactivate(plugin);
    }
    plugin->destroy(plugin);
    entry->deinit();
    std::printf("%f %f %f %f %f %f %f\n", first.ms, first.mb, firstSound, huge.ms, huge.mb, largest.ms, largest.mb);
    std::fflush(stdout);
    return 0;
}

struct Round {
    double activate = 0, mb = 0, firstSound = 0, hugeMs = 0, hugeMb = 0, largestMs = 0, largestMb = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (kv::bench::answeredHelp(argc, argv,
                                "usage: kv_plugin_activate [rounds] file.clap [file.clap ...]\n"
                                "Activates each plug-in in fresh processes at 44.1, 48, 96 and 192 kHz and prints\n"
                                "the medians: activate's time and memory, the first sound after it without a host\n"
                                "tick, and activate with 2^20 and 2^31-1 frames.\n"))
        return 0;
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return measure(argv[2], std::atof(argv[3]));
    std::printf("%-44s %7s %11s %10s %12s %15s %15s\n", "file (medians of rounds)", "rate", "activate",
                "memory", "first sound", "2^20 frames", "2^31-1 frames");
    for (double const rate : {44100.0, 48000.0, 96000.0, 192000.0}) {
        std::string const rateText = std::to_string(rate);
        auto const runRound = [&rateText](char const* self, char const* file, Round& round) {
            std::optional<std::string> const output = kv::bench::childOutput(self, {file, rateText.c_str()}, [] {});
            return output && std::sscanf(output->c_str(), "%lf %lf %lf %lf %lf %lf %lf", &round.activate, &round.mb,
                                         &round.firstSound, &round.hugeMs, &round.hugeMb, &round.largestMs,
                                         &round.largestMb) == 7;
        };
        std::optional<kv::bench::Rounds<Round>> const measured = kv::bench::runRounds<Round>(argc, argv, 5, runRound);
        if (!measured) return 2;
        for (std::size_t file = 0; file < measured->files.size(); ++file) {
            double const largestMs = measured->median(file, &Round::largestMs);
            char largest[64] = "not tried";
            if (largestMs >= 0)
                std::snprintf(largest, sizeof largest, "%.1f ms %+.1f MB", largestMs,
                              measured->median(file, &Round::largestMb));
            std::printf("%-44s %5.1fk %8.1f ms %+7.1f MB %9.1f ms %7.1f ms %+5.1f MB %s\n", measured->files[file],
                        rate / 1000.0, measured->median(file, &Round::activate), measured->median(file, &Round::mb),
                        measured->median(file, &Round::firstSound), measured->median(file, &Round::hugeMs),
                        measured->median(file, &Round::hugeMb), largest);
            std::fflush(stdout);
        }
    }
    return 0;
}
