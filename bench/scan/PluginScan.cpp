// What a host's scan and first use of the plug-in cost: each round starts a fresh process
// that loads a plug-in file and reads its descriptor (the time from the process's start,
// its CPU time by then, the shared libraries it then has mapped), then makes an instance
// (create and init) and activates it at 48 kHz with blocks of 512. The files given are
// measured in turn, round after round, so that a machine's drift falls on each alike:
//   kv_plugin_scan [rounds] Korvel.clap [other.clap ...]
// Pin it to one processor (taskset -c 2) for steadier figures.

#include <clap/entry.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "PluginFile.h"
#include "Rounds.h"
#include "../ToolUsage.h"

namespace {

double nowMs(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_nsec) * 1e-6;
}

/// The distinct shared objects this process has mapped.
std::size_t mappedLibraries() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> libraries;
    std::string line;
    while (std::getline(maps, line)) {
        auto const slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
            libraries.insert(line.substr(slash));
    }
    return libraries.size();
}

/// One round, in the child: prints "startToDescriptorEnd cpu libraries instantiate activate".
int measure(char const* file, double started) {
    std::optional<kv::bench::PluginFile> const opened = kv::bench::openPluginFile(file);
    if (!opened) return 1;
    auto const [entry, factory, descriptor] = *opened;
    double const described = nowMs(CLOCK_MONOTONIC);
    double const cpu = nowMs(CLOCK_PROCESS_CPUTIME_ID);
    std::size_t const libraries = mappedLibraries();

    clap_host_t host{};
    host.clap_version = CLAP_VERSION;
    host.name = "kv_plugin_scan";
    host.vendor = "Korvel";
    host.url = "";
    host.version = "1";
    host.get_extension = [](clap_host_t const*, char const*) -> void const* { return nullptr; };
    host.request_restart = [](clap_host_t const*) {};
    host.request_process = [](clap_host_t const*) {};
    host.request_callback = [](clap_host_t const*) {};
    double const making = nowMs(CLOCK_MONOTONIC);
    clap_plugin_t const* plugin = factory->create_plugin(factory, &host, descriptor->id);
    if (plugin == nullptr || !plugin->init(plugin)) return 1;
    double const made = nowMs(CLOCK_MONOTONIC);
    if (!plugin->activate(plugin, 48000.0, 1, 512)) return 1;
    double const active = nowMs(CLOCK_MONOTONIC);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    entry->deinit();
    std::printf("%f %f %zu %f %f\n", described - started, cpu, libraries, made - making, active - made);
    std::fflush(stdout);
    return 0;
}

struct Round {
    double toDescriptor = 0, cpu = 0, instantiate = 0, activate = 0;
    std::size_t libraries = 0;
};

bool runRound(char const* self, char const* file, Round& round) {
    std::string const started = std::to_string(nowMs(CLOCK_MONOTONIC));
    std::optional<std::string> const output = kv::bench::childOutput(self, {file, started.c_str()}, [] {});
    return output && std::sscanf(output->c_str(), "%lf %lf %zu %lf %lf", &round.toDescriptor, &round.cpu,
                                 &round.libraries, &round.instantiate, &round.activate) == 5;
}

}  // namespace

int main(int argc, char** argv) {
    if (kv::bench::answeredHelp(argc, argv,
                                "usage: kv_plugin_scan [rounds] file.clap [file.clap ...]\n"
                                "Loads each plug-in as a host's scan does, in a fresh process per round (15 by\n"
                                "default), and prints the medians: time to the descriptor, CPU, libraries loaded,\n"
                                "instantiate and activate.\n"))
        return 0;
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return measure(argv[2], std::atof(argv[3]));
    std::optional<kv::bench::Rounds<Round>> const measured =
        kv::bench::runRounds<Round>(argc, argv, 15, runRound);
    if (!measured) return 2;
    std::printf("%-50s %10s %10s %10s %12s %10s\n", "file (medians of rounds)", "start→desc", "CPU ms", "libraries",
                "instantiate", "activate");
    for (std::size_t file = 0; file < measured->files.size(); ++file)
        std::printf("%-50s %8.1f ms %10.1f %10zu %9.1f ms %7.1f ms\n", measured->files[file],
                    measured->median(file, &Round::toDescriptor), measured->median(file, &Round::cpu),
                    measured->results[file].front().libraries, measured->median(file, &Round::instantiate),
                    measured->median(file, &Round::activate));
    return 0;
}
