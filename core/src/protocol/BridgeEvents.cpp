/*
 * Reports to a connected client what changed in the engine since the last report. Each update call
 * compares the engine's counters and problem texts with the values last sent, stores the new ones
 * and emits an event for what differs. The sent values live in the endpoint, so they carry over
 * from one call to the next.
 */
#include <string>

#include "kv/base/JsonRead.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/Events.h"

namespace kv {

json BridgeEndpoint::problems() const {
    json value = json::object();
    for (json const& track : jsonRead::array(engine.session().root(), "tracks")) {
        std::string const id = jsonRead::text(track, "id");
        std::span<std::string const> const texts = engine.problems(id);
        // A track without problems gets no key, so when its last problem goes away the object
        // differs from the sent one and the event goes out again.
        if (texts.empty()) continue;
        json list = json::array();
        for (std::string const& text : texts) list.push_back(text);
        value[id] = std::move(list);
    }
    return value;
}

void BridgeEndpoint::update() {
    // Nothing is compared or marked as sent while no client is connected.
    if (!connected) return;
    json now = problems();
    if (now != sentProblems) {
        sentProblems = std::move(now);
        emit(protocol::events::problems, sentProblems);
    }
    // Inequality, not growth: a counter that went back is a change too.
    if (std::uint64_t const inputs = engine.hostInputCount(); inputs != sentInputChannels) {
        sentInputChannels = inputs;
        emit(protocol::events::hello, hello());
    }
    if (std::uint64_t const packs = engine.packReloadCount(); packs != sentPacksGeneration) {
        sentPacksGeneration = packs;
        emit(protocol::events::packsChanged, json::object());
    }
    if (engine.presets().takeChanged()) emit(protocol::events::presetsChanged, json::object());
    if (engine.setlists().takeChanged()) emit(protocol::events::setlistsChanged, json::object());
    if (engine.modulePresets().takeChanged()) emit(protocol::events::modulePresetsChanged, json::object());
    if (std::uint64_t const revision = engine.setlistRevisionNumber(); revision != sentSetlistRevision) {
        sentSetlistRevision = revision;
        emit(protocol::events::setlistChanged, setlistState());
    }
}

}  // namespace kv
