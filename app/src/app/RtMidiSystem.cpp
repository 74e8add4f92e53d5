// The MIDI inputs' library: RtMidi 5.0 behind the MidiSystem seam. On Linux the ALSA
// sequencer comes first; where it is missing (containers, some minimal systems) RtMidi
// throws while building the input object, and JACK MIDI takes its place. A JACK MIDI input
// made before its server went away is never closed (see JackWatch).

#include <RtMidi.h>

#include <atomic>
#include <cctype>

#include "kv/app/JackThread.h"
#include "kv/app/JackWatch.h"
#include "kv/app/MidiDriver.h"
#include "kv/app/SoundCard.h"

namespace kv::app {

namespace {

constexpr char const* clientName = "RtMidi Input Client";
constexpr unsigned queueLimit = 100;

/// Inputs whose JACK server went away: closing one would crash in libjack, so they stay
/// open and reachable for the process's life.
void keepUnclosed(std::unique_ptr<RtMidiIn> input) {
    static auto* kept = new std::vector<std::unique_ptr<RtMidiIn>>();
    kept->push_back(std::move(input));
}

class RtMidiPort final : public MidiPort {
public:
    /// jackLife: the JACK server's life the input was made in (0 under ALSA, or when no
    /// server answered).
    RtMidiPort(std::unique_ptr<RtMidiIn> in, bool isAlsa, std::uint64_t jackLife)
        : input(std::move(in)), alsa(isAlsa), life(jackLife) {}

    ~RtMidiPort() override {
        try {
            if (lost()) {
                // Only RtMidi's own flags change here; nothing reaches libjack.
                if (receiver.load() != nullptr) input->cancelCallback();
                keepUnclosed(std::move(input));
                return;
            }
            if (input->isPortOpen()) input->closePort();
            if (receiver.load() != nullptr) input->cancelCallback();
        } catch (...) {
        }
    }

    std::vector<std::string> sources() override {
        std::vector<std::string> names;
        try {
            unsigned const count = input->getPortCount();
            for (unsigned i = 0; i < count; ++i) {
                std::string name = input->getPortName(i);
                names.push_back(alsa ? withoutPortNumbers(name) : std::move(name));
            }
        } catch (...) {
        }
        return names;
    }

    bool lost() const override { return JackWatch::shared().ended(life); }

    bool open(std::size_t source, MidiReceiver newReceiver, void* newUser) override {
        // RtMidi's thread runs from the input's making on and may look for a receiver any
        // time; it finds this one whole.
        user = newUser;
        receiver.store(newReceiver, std::memory_order_release);
        try {
            input->ignoreTypes(true, true, true);
            input->setCallback(&RtMidiPort::onMessage, this);
            input->openPort(static_cast<unsigned>(source), "Korvel");
            return input->isPortOpen();
        } catch (...) {
            return false;
        }
    }

private:
    // RtMidi's thread; under JACK one of libjack's (see runUncancelled).
    static void onMessage(double, std::vector<unsigned char>* message, void* self) {
        runUncancelled([&]() noexcept {
            auto const& port = *static_cast<RtMidiPort*>(self);
            MidiReceiver const deliver = port.receiver.load(std::memory_order_acquire);
            if (message != nullptr && deliver != nullptr)
                deliver(message->data(), message->size(), port.user);
        });
    }

    std::unique_ptr<RtMidiIn> input;
    bool alsa;
    std::uint64_t life;
    std::atomic<MidiReceiver> receiver{nullptr};
    void* user = nullptr;  ///< set before the receiver
};

class RtMidiSystem final : public MidiSystem {
public:
    explicit RtMidiSystem(MidiApi wanted) {
        api = wanted == MidiApi::jack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
        if (wanted == MidiApi::automatic && !make(api)) api = RtMidi::UNIX_JACK;
    }

    std::unique_ptr<MidiPort> connect() override {
        std::uint64_t life = 0;
        if (api == RtMidi::UNIX_JACK) {
            // The life is taken first: a server that goes away after it ends it, whichever
            // moment the input's own client reached that server.
            life = JackWatch::shared().life();
            if (life == 0) return nullptr;  // no server: nothing to list or open
        }
        auto in = make(api);
        if (!in) return nullptr;
        return std::make_unique<RtMidiPort>(std::move(in), api == RtMidi::LINUX_ALSA, life);
    }

private:
    static std::unique_ptr<RtMidiIn> make(RtMidi::Api api) {
        try {
            return std::make_unique<RtMidiIn>(api, clientName, queueLimit);
        } catch (...) {
            return nullptr;
        }
    }

    RtMidi::Api api;
};

}  // namespace

std::unique_ptr<MidiSystem> rtMidiSystem(MidiApi api) { return std::make_unique<RtMidiSystem>(api); }

std::string withoutPortNumbers(std::string_view name) {
    // RtMidi appends " <client>:<port>" to every ALSA source.
    std::size_t const end = name.size();
    auto digitsBefore = [&](std::size_t at) {
        std::size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
        return start;
    };
    std::size_t const portStart = digitsBefore(end);
    if (portStart == end || portStart == 0 || name[portStart - 1] != ':') return std::string(name);
    std::size_t const clientStart = digitsBefore(portStart - 1);
    if (clientStart == portStart - 1 || clientStart == 0 || name[clientStart - 1] != ' ') return std::string(name);
    return std::string(name.substr(0, clientStart - 1));
}

}  // namespace kv::app
