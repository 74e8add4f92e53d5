/*
 * Plays a signal function on the output ports of a JACK client, block after block. The constructor
 * registers the ports and callbacks before it activates the client; from then on libjack's threads
 * enter through two static functions that get the object back from their argument. One writes the
 * samples and moves the frame count on, the other sets the atomic flag by which the destructor
 * chooses how to close.
 */
#include "JackTestClient.h"

#include <jack/jack.h>

#include "kv/app/JackThread.h"

namespace kv::test {

float JackTestClient::levels(std::size_t channel, std::uint64_t) noexcept {
    return 0.125f * static_cast<float>(channel + 1);
}

JackTestClient::JackTestClient(std::string const& name, std::size_t channels, Signal playing) : signal(playing) {
    jack_status_t status{};
    // With these options the open fails when no server runs or the name is taken; it neither
    // starts a server nor accepts a changed name.
    client = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (client == nullptr) return;
    for (std::size_t c = 0; c < channels; ++c) {
        std::string const port = "out_" + std::to_string(c + 1);
        ports.push_back(jack_port_register(client, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    }
    jack_set_process_callback(client, &JackTestClient::process, this);
    jack_on_shutdown(client, &JackTestClient::serverGone, this);
    if (jack_activate(client) != 0) {
        jack_client_close(client);
        client = nullptr;
    }
}

JackTestClient::~JackTestClient() {
    if (client == nullptr) return;
    // libjack crashes deactivating a client whose server has gone; closing it is safe
    // until a server of the same name starts again.
    if (!shutDown.load()) jack_deactivate(client);
    jack_client_close(client);
}

void JackTestClient::serverGone(void* self) {
    kv::app::runUncancelled([&]() noexcept { static_cast<JackTestClient*>(self)->shutDown.store(true); });
}

int JackTestClient::process(unsigned frames, void* self) {
    kv::app::runUncancelled([&]() noexcept { static_cast<JackTestClient*>(self)->play(frames); });
    return 0;
}

void JackTestClient::play(unsigned frames) noexcept {
    for (std::size_t c = 0; c < ports.size(); ++c) {
        auto* out = static_cast<float*>(jack_port_get_buffer(ports[c], frames));
        if (out == nullptr) continue;
        // Every channel starts from the same frame, so the count moves on only after the loop:
        // after a block of 256 frames the next one starts at frame 256.
        for (unsigned i = 0; i < frames; ++i) out[i] = signal(c, played + i);
    }
    played += frames;
}

}  // namespace kv::test
