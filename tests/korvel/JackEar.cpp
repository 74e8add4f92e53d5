/*
 * Records what other JACK clients play, for tests that need to hear a program's output. The
 * constructor opens and activates a client, listenTo() wires the other client's outputs to its one
 * input, and restart() lets process() copy blocks into storage of a fixed size. The test thread
 * and JACK's thread share the frame count and the recording flag, both atomic.
 */
#include "JackEar.h"

#include <jack/jack.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv::test {

JackEar::JackEar(std::string const& name, std::size_t capacityFrames) : storage(capacityFrames, 0.0f) {
    jack_status_t status{};
    // Fails when no server runs instead of starting one, and refuses a taken name instead of
    // getting a changed one.
    client = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                              &status);
    if (client == nullptr) return;
    input = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    // JACK accepts a process callback only while the client is inactive, so it is set before
    // jack_activate.
    jack_set_process_callback(client, &JackEar::process, this);
    if (input == nullptr || jack_activate(client) != 0) {
        jack_client_close(client);
        client = nullptr;
    }
}

JackEar::~JackEar() {
    if (client != nullptr) {
        jack_deactivate(client);
        jack_client_close(client);
    }
}

int JackEar::listenTo(std::string const& otherClient) {
    if (client == nullptr) return 0;
    // The pattern is a regular expression. Anchoring it and ending with the colon makes "Korvel"
    // match "Korvel:out" but not "MyKorvel:out" or "Korvel2:out".
    std::string const pattern = "^" + otherClient + ":";
    char const** ports = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    if (ports == nullptr) return 0;
    int connected = 0;
    for (char const** port = ports; *port != nullptr; ++port) {
        // EEXIST means already connected, so calling again still counts the port.
        int const result = jack_connect(client, *port, jack_port_name(input));
        if (result == 0 || result == EEXIST) ++connected;
    }
    jack_free(ports);
    return connected;
}

void JackEar::restart() {
    recording.store(false, std::memory_order_release);
    count.store(0, std::memory_order_release);
    recording.store(true, std::memory_order_release);
}

std::vector<float> JackEar::samples() const {
    std::size_t const frames = recorded();
    return {storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(frames)};
}

int JackEar::process(unsigned frames, void* self) noexcept {
    auto& ear = *static_cast<JackEar*>(self);
    if (!ear.recording.load(std::memory_order_acquire)) return 0;
    auto const* in = static_cast<float const*>(jack_port_get_buffer(ear.input, frames));
    std::size_t const at = ear.count.load(std::memory_order_relaxed);
    // Takes what still fits: with room for 100 frames, a block of 256 gives 100, and later blocks
    // give 0.
    std::size_t const taken = std::min<std::size_t>(frames, ear.storage.size() - at);
    std::memcpy(ear.storage.data() + at, in, taken * sizeof(float));
    // Published after the copy, so a reader that sees the new count also sees its samples.
    ear.count.store(at + taken, std::memory_order_release);
    return 0;
}

}  // namespace kv::test
