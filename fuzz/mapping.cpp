// The mapping helpers, MIDI learn and mapped presses. The input is one JSON document
// {"mappings": [...], "target": {...}, "midi": [[status, data1, data2, size], ...]}:
// the helpers read the mappings and learn each event for the target (a learnt mapping
// must be valid); then an engine of real modules takes the mappings, arms learning for
// the target and plays the events, which press what they are mapped to.

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/MidiEvent.h"
#include "kv/engine/Engine.h"
#include "kv/mappings/Mappings.h"
#include "kv/session/Session.h"

namespace {

constexpr std::uint64_t frames = 64;
constexpr std::size_t mostEvents = 32;

/// A track "a" with a gain "g", a looper "l" and a delay "d" wired in a row.
kv::json mappedSession() {
    kv::json session = kv::session::makeDefault();
    kv::json& track = session["tracks"][0];
    track["id"] = "a";
    track["rig"] = {{"nodes",
                     {{{"id", "g"}, {"module", "core.utility.gain"}},
                      {{"id", "l"}, {"module", "core.utility.looper"}},
                      {{"id", "d"}, {"module", "core.delay.delay"}}}},
                    {"connections",
                     {{{"from", "input"}, {"to", "g"}},
                      {{"from", "g"}, {"to", "l"}},
                      {{"from", "l"}, {"to", "d"}},
                      {{"from", "d"}, {"to", "output"}}}}};
    return session;
}

kv::Engine& engine() {
    static std::unique_ptr<kv::Engine> const made = [] {
        kv::EngineOptions options;
        options.workers = 1;
        auto created = std::make_unique<kv::Engine>(kv::ModuleRegistry::withBuiltIns(), options);
        created->prepare(48000.0, frames, 2, 2);
        return created;
    }();
    return *made;
}

std::uint8_t byteOf(kv::json const& value) {
    return value.is_number_unsigned() ? static_cast<std::uint8_t>(value.get<std::uint64_t>()) : 0;
}

void play(kv::Engine& player, std::span<kv::MidiEvent const> midi) {
    static kv::AudioBuffer in(2, frames);
    static kv::AudioBuffer out(2, frames);
    player.process(std::as_const(in).block(), out.block(), midi, nullptr);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < frames; ++i)
            if (!std::isfinite(out.channel(c)[i])) std::abort();
}

}  // namespace

KV_FUZZ_TARGET(mapping) {
    std::optional<kv::json> const input = kv::parseJson(kv::fuzz::textOf(data, size));
    if (!input || !input->is_object()) return 0;
    kv::json const mappings = input->contains("mappings") ? (*input)["mappings"] : kv::json::array();
    kv::json const target = input->contains("target") ? (*input)["target"] : kv::json::object();
    std::vector<kv::MidiEvent> events;
    if (auto const midi = input->find("midi"); midi != input->end() && midi->is_array()) {
        for (kv::json const& bytes : *midi) {
            if (!bytes.is_array() || bytes.size() != 4 || events.size() == mostEvents) continue;
            events.push_back(kv::MidiEvent{0, byteOf(bytes[0]), byteOf(bytes[1]), byteOf(bytes[2]),
                                           static_cast<std::uint8_t>(byteOf(bytes[3]) % 4)});
        }
    }

    // The helpers alone.
    kv::json session = mappedSession();
    session["mappings"] = mappings;
    bool const valid = !kv::mappings::validate(mappings).has_value();
    for (kv::mappings::Mapping const& mapping : kv::mappings::listOf(session)) {
        for (std::int32_t value : {0, 1, 63, 64, 127}) {
            kv::mappings::Input const in{.value = value, .controller = true};
            std::optional<float> const next = kv::mappings::respond(mapping.shape, in, value >= 64, value < 64, 0.5f);
            if (next && !(*next >= 0.0f && *next <= 1.0f)) std::abort();  // stays on the 0..1 scale
        }
    }
    bool const targetValid = !kv::mappings::validateTarget(target).has_value();
    for (kv::MidiEvent const& event : events) {
        std::optional<kv::mappings::Source> const source = kv::mappings::learnable(event, target);
        if (!source) continue;
        if (source->number < 0 || source->number > 127 || source->channel < 0 || source->channel > 16) std::abort();
        if (!targetValid || !valid) continue;
        kv::json const learnt = kv::mappings::makeMapping(*source, target, kv::mappings::defaultMode(target, nullptr));
        if (kv::mappings::validate(kv::json::array({learnt}))) std::abort();  // what learning stores is valid
        (void)kv::mappings::learnOperations(session, learnt);
    }

    // Through the engine: the mappings press, learning takes the first learnable event.
    kv::Engine& player = engine();
    if (player.load(session)) (void)player.load(mappedSession());
    player.update();
    (void)player.learnMidi(target);
    play(player, events);
    player.update();
    play(player, events);
    player.update();
    if (player.isLearning()) (void)player.learnMidi(nullptr);
    if (kv::json const* stored = player.session().find("/mappings"); stored && kv::mappings::validate(*stored))
        std::abort();  // the session's mappings stay valid
    return 0;
}
