// The engine alone under JACK, beside which the app's whole process tree is measured
// (bench/app/idle-load.sh): a JACK client that plays a rig through the plug-in core in the
// server's process callback and ticks the core every 33 ms, as the app does, but without
// the window, the page or the app's own parts. It also writes an app settings file whose
// saved state holds the same rig, so that the app can be measured playing it.
//   kv_engine_jack run <rig file>                (until SIGINT or SIGTERM)
//   kv_engine_jack settings <rig file> <settings file>
// The rig file is a preset (its "rig"); an empty name plays the default session's straight
// wire. The factory content is found beside the program, as the app finds its own.

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "kv/app/AppSettings.h"
#include "kv/app/SavedState.h"
#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"
#include "kv/base/ThreadName.h"
#include "kv/host/PluginCore.h"
#include "kv/session/Session.h"

namespace {

std::atomic<bool> stopping{false};

void stop(int) { stopping.store(true); }

/// The default session with the preset's rig on its first track; none when the file is
/// not a preset with a rig.
std::optional<kv::json> sessionWith(std::filesystem::path const& rigFile) {
    kv::json session = kv::session::makeDefault();
    if (rigFile.empty()) return session;
    std::optional<std::string> const text = kv::readFile(rigFile, kv::maxSettingsFileBytes);
    std::optional<kv::json> const preset = text ? kv::parseJson(*text) : std::nullopt;
    if (!preset || !preset->is_object() || !preset->contains("rig")) return std::nullopt;
    session["tracks"][0]["rig"] = (*preset)["rig"];
    return session;
}

struct Player {
    kv::host::PluginCore* core = nullptr;
    jack_port_t* input = nullptr;
    std::array<jack_port_t*, 2> outputs{};
    bool named = false;
};

// JACK's process thread.
int process(jack_nframes_t frames, void* data) {
    auto& player = *static_cast<Player*>(data);
    // Named in its first cycle as the app names its own, so that the two line up in
    // idle-load.sh's table of threads.
    if (!player.named) {
        kv::nameThisThread("kv-audio");
        player.named = true;
    }
    std::array<float const*, 1> const inputs{static_cast<float const*>(jack_port_get_buffer(player.input, frames))};
    std::array<float*, 2> const outputs{static_cast<float*>(jack_port_get_buffer(player.outputs[0], frames)),
                                        static_cast<float*>(jack_port_get_buffer(player.outputs[1], frames))};
    player.core->process(inputs, outputs, frames, {}, nullptr);
    return 0;
}

int run(kv::host::PluginCore& core) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open("Korvel engine", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fputs("kv_engine_jack: no JACK server answered\n", stderr);
        return 1;
    }
    // Prepared as the app prepares for a JACK period: one input, two outputs, twice the period.
    core.prepare(jack_get_sample_rate(client), 2 * jack_get_buffer_size(client), 1, 0, 2);
    Player player{&core};
    player.input = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    player.outputs[0] = jack_port_register(client, "out 1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    player.outputs[1] = jack_port_register(client, "out 2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, process, &player);
    if (player.input == nullptr || player.outputs[1] == nullptr || jack_activate(client) != 0) {
        std::fputs("kv_engine_jack: the client could not start\n", stderr);
        jack_client_close(client);
        return 1;
    }
    jack_connect(client, "system:capture_1", jack_port_name(player.input));
    jack_connect(client, jack_port_name(player.outputs[0]), "system:playback_1");
    jack_connect(client, jack_port_name(player.outputs[1]), "system:playback_2");
    while (!stopping.load()) {
        core.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string const mode = argc > 1 ? argv[1] : "";
    bool const help = mode == "--help";
    if (help || argc < 3 || (mode != "run" && mode != "settings") || (mode == "settings" && argc < 4)) {
        std::fputs("usage: kv_engine_jack run <rig file>\n"
                   "       kv_engine_jack settings <rig file> <settings file>\n"
                   "Plays a preset's rig (an empty name: the straight wire) through the plug-in core in a\n"
                   "JACK client of its own, or writes an app settings file that holds that rig.\n",
                   help ? stdout : stderr);
        return help ? 0 : 2;
    }
    std::optional<kv::json> const session = sessionWith(argv[2]);
    if (!session) {
        std::fprintf(stderr, "kv_engine_jack: '%s' is not a preset with a rig\n", argv[2]);
        return 1;
    }
    std::filesystem::path const takes = std::filesystem::temp_directory_path() / "kv-engine-jack-takes";
    kv::host::PluginCore core(kv::host::PluginKind::effect, "Standalone", takes.string());
    if (auto const problem = core.engine.load(*session)) {
        std::fprintf(stderr, "kv_engine_jack: the rig was refused: %s\n", problem->message.c_str());
        return 1;
    }
    if (mode == "settings") {
        kv::app::AppSettings settings(argv[3]);
        kv::app::SavedState(core, settings).store(core, settings);
        return settings.save() ? 0 : 1;
    }
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    return run(core);
}
