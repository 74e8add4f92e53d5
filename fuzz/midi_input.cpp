// Links: app
// Raw MIDI messages as a source delivers them, through the MIDI inputs' rings to the audio
// thread's events: every event's byte count fits its status, its data bytes are below
// 0x80, it sits at frame 0, and no more come out than went in.
// Input: records of [slot and length byte][bytes...]; the last byte sets the room per take.

#include <cstdlib>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/app/MidiInputs.h"

namespace {

/// Two sources, "A" and "B"; the inputs' receivers are kept so the bytes can be sent.
struct Sources final : kv::app::MidiSystem {
    struct Port final : kv::app::MidiPort {
        explicit Port(Sources& system) : owner(system) {}
        std::vector<std::string> sources() override { return {"A", "B"}; }
        bool open(std::size_t source, kv::app::MidiReceiver receiver, void* user) override {
            owner.receivers[source] = {receiver, user};
            return true;
        }
        Sources& owner;
    };
    std::unique_ptr<kv::app::MidiPort> connect() override { return std::make_unique<Port>(*this); }
    std::pair<kv::app::MidiReceiver, void*> receivers[2]{};
};

unsigned fitting(std::uint8_t status) {
    if (status >= 0x80 && status < 0xC0) return 3;
    if (status >= 0xC0 && status < 0xE0) return 2;
    if (status >= 0xE0 && status < 0xF0) return 3;
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status == 0xF2) return 3;
    if (status == 0xF6 || status >= 0xF8) return 1;
    return 0;
}

}  // namespace

KV_FUZZ_TARGET(midi_input) {
    if (size == 0) return 0;
    auto* system = new Sources;
    kv::app::MidiInputs inputs{std::unique_ptr<kv::app::MidiSystem>(system)};
    inputs.listen({"A", "B"});
    if (system->receivers[0].first == nullptr || system->receivers[1].first == nullptr) std::abort();
    std::size_t const room = data[size - 1] % 40;
    std::vector<kv::MidiEvent> events(room);
    std::size_t sent = 0;
    std::size_t taken = 0;
    auto check = [&](std::size_t count) {
        if (count > room) std::abort();
        for (std::size_t i = 0; i < count; ++i) {
            kv::MidiEvent const& e = events[i];
            unsigned const need = fitting(e.status);
            if (need == 0 || e.size != need || e.frameOffset != 0 || e.data1 >= 0x80 || e.data2 >= 0x80) std::abort();
            if ((need < 2 && e.data1 != 0) || (need < 3 && e.data2 != 0)) std::abort();
        }
        taken += count;
    };
    std::size_t at = 0;
    while (at + 1 < size) {
        std::uint8_t const head = data[at++];
        std::size_t const length = std::min<std::size_t>(head & 0x07, size - 1 - at);
        auto [receiver, user] = system->receivers[(head >> 3) & 1];
        receiver(data + at, length, user);
        at += length;
        ++sent;
        if (head & 0x80) check(inputs.take(events));
    }
    check(inputs.take(events));
    if (taken > sent) std::abort();
    return 0;
}
