#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace kv::test {

/// A JACK client with one input port that records what reaches it into storage made up
/// front (the process thread never allocates); it connects itself to another client's
/// output ports. Needs a running server.
class JackEar {
public:
    JackEar(std::string const& name, std::size_t capacityFrames);
    ~JackEar();
    JackEar(JackEar const&) = delete;
    JackEar& operator=(JackEar const&) = delete;

    bool active() const { return client != nullptr; }
    /// Connects every audio output port of the named client to this client's input; how
    /// many are connected now.
    int listenTo(std::string const& otherClient);
    /// Starts recording again from the first frame.
    void restart();
    std::size_t recorded() const { return count.load(std::memory_order_acquire); }
    /// The frames recorded so far.
    std::vector<float> samples() const;

private:
    static int process(unsigned frames, void* self) noexcept;

    jack_client_t* client = nullptr;
    jack_port_t* input = nullptr;
    std::vector<float> storage;
    std::atomic<std::size_t> count{0};
    std::atomic<bool> recording{false};
};

}  // namespace kv::test
