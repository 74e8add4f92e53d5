#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace kv::test {

/// A JACK client that plays known signals on its output ports, so that RtAudio lists it as
/// an input device whose channels the tests can tell apart. Needs a running server (see
/// JackServer); activated on construction, closed on destruction.
class JackTestClient {
public:
    /// Sample `frame` of output channel `channel`; runs on JACK's process thread.
    using Signal = float (*)(std::size_t channel, std::uint64_t frame) noexcept;

    /// A constant level per channel, 0.125 × (channel + 1): every channel differs, and the
    /// value survives the server unchanged.
    static float levels(std::size_t channel, std::uint64_t frame) noexcept;

    /// Opens the client `name` with `channels` output ports "out_1", "out_2", ...
    JackTestClient(std::string const& name, std::size_t channels, Signal signal = &levels);
    ~JackTestClient();
    JackTestClient(JackTestClient const&) = delete;
    JackTestClient& operator=(JackTestClient const&) = delete;

    /// Whether the client is open and active.
    bool active() const { return client != nullptr; }

private:
    // libjack's threads; not noexcept (see kv::app::runUncancelled).
    static int process(unsigned frames, void* self);
    static void serverGone(void* self);
    void play(unsigned frames) noexcept;

    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;
    Signal signal;
    std::uint64_t played = 0;  // frames played so far; process thread only
    std::atomic<bool> shutDown{false};  // the server shut this client down
};

}  // namespace kv::test
