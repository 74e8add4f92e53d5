// The guitar for bench/app/idle-load.sh's playing phase: a JACK client that plays the
// built-in test riff over and over on its one output port and connects that port to each
// input port named on its command line whenever the port is there (the app's and the
// engine's come and go between the runs it feeds).
//   kv_riff_jack <input port>...   (until SIGINT or SIGTERM)
// The riff is made at 48 kHz and played at the server's rate as it is.

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kv/render/TestRiff.h"

namespace {

std::atomic<bool> stopping{false};

void stop(int) { stopping.store(true); }

struct Player {
    jack_port_t* output = nullptr;
    std::vector<float> const* riff = nullptr;
    std::size_t at = 0;  ///< the next sample of the riff; process thread only
};

// JACK's process thread.
int process(jack_nframes_t frames, void* data) {
    auto& player = *static_cast<Player*>(data);
    auto* out = static_cast<float*>(jack_port_get_buffer(player.output, frames));
    std::vector<float> const& riff = *player.riff;
    for (jack_nframes_t i = 0; i < frames; ++i) {
        out[i] = riff[player.at];
        player.at = (player.at + 1) % riff.size();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help") {
        std::fputs("usage: kv_riff_jack <input port>...\n"
                   "Plays the test riff in a loop on the JACK port \"Korvel riff:out\", connected to each\n"
                   "named input port whenever it is there, until SIGINT or SIGTERM.\n",
                   argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    Player player;
    player.riff = &kv::render::testPhrase();
    jack_status_t status{};
    jack_client_t* client = jack_client_open("Korvel riff", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fputs("kv_riff_jack: no JACK server answered\n", stderr);
        return 1;
    }
    player.output = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, process, &player);
    if (player.output == nullptr || jack_activate(client) != 0) {
        std::fputs("kv_riff_jack: the client could not start\n", stderr);
        jack_client_close(client);
        return 1;
    }
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    std::vector<std::string> const targets(argv + 1, argv + argc);
    while (!stopping.load()) {
        // Asked from shared memory: an existing connection costs the server nothing.
        for (std::string const& target : targets)
            if (jack_port_by_name(client, target.c_str()) != nullptr &&
                !jack_port_connected_to(player.output, target.c_str()))
                jack_connect(client, jack_port_name(player.output), target.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
