// The control bindings' MIDI side on the main thread: binding the session's mappings to
// live parameters and module commands, collecting the audio thread's hits for the
// engine's tick, the parameter edits and scene changes they make, and MIDI learn.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/ControlBindings.h"
#include "kv/engine/Engine.h"
#include "kv/mappings/Mappings.h"
#include "kv/module/SessionValue.h"
#include "kv/scenes/Scenes.h"

namespace kv {

namespace {

// Exact float comparison is enough here: both sides come out of mappings::listOf, so a shape
// nobody edited gives the very same numbers.
bool sameShape(mappings::Shape const& a, mappings::Shape const& b) noexcept {
    return a.mode == b.mode && a.min == b.min && a.max == b.max && a.curve == b.curve && a.invert == b.invert;
}

/// The same mapping, wherever it stands in the list.
bool sameMapping(mappings::Mapping const& a, mappings::Mapping const& b) {
    // The position is left out on purpose, so a mapping that only moved within the list still
    // counts as the same one.
    return a.source == b.source && a.type == b.type && a.target == b.target && a.macro == b.macro &&
           a.step == b.step && a.path == b.path && a.command == b.command && sameShape(a.shape, b.shape);
}

// Pops until the ring is empty. The ring has one consumer, so this belongs on the main thread,
// which also does the popping in learnFromMidi(); captureMidi() is the side that pushes.
void drain(detail::SpscRing<MidiEvent>& queue) noexcept {
    MidiEvent ignored;
    while (queue.tryPop(ignored)) {
    }
}

}  // namespace

// Binding and write-back

void ControlBindings::publishMidiMap() {
    // Kept alongside the published map because a hit comes back as a bare position, which
    // takeMidiHits() looks up in this list. The two must be replaced together.
    boundMappings = mappings::listOf(engine.session().root());
    auto map = std::make_unique<MidiMapper::Map>();
    // Entries carry raw parameter pointers, so the map shares ownership of each instance it points
    // into. An instance targeted by several mappings is kept once.
    auto hold = [&keep = map->keep](std::shared_ptr<ModuleInstance> const& live) {
        if (std::find(keep.begin(), keep.end(), live) == keep.end()) keep.push_back(live);
    };
    for (mappings::Mapping const& mapping : boundMappings) {
        // The position travels in the entry because skipped mappings leave gaps: with positions 0,
        // 1 and 2 and the second not live, the entries hold positions 0 and 2. A negative macro is
        // raised to 0 before the unsigned cast, which would otherwise wrap it to a huge number.
        MidiMapper::Map::Entry entry{.position = mapping.position,
                                     .source = mapping.source,
                                     .type = mapping.type,
                                     .macro = static_cast<std::uint64_t>(std::max(0, mapping.macro)),
                                     .shape = mapping.shape};
        if (mapping.type == mappings::TargetType::param) {
            auto const [live, param] = resolve(mapping.target);
            if (param == nullptr) continue;  // not live: the mapping does nothing
            entry.param = param;
            hold(live);
        } else if (mapping.type == mappings::TargetType::command) {
            // A command bound to a live momentary parameter gets that parameter in its entry. Any
            // other command still gets an entry, only without one, so unlike a parameter mapping
            // it is not skipped.
            auto const [live, param] = moduleCommandParam(mapping.command);
            if (param != nullptr && param->flags.momentary) {
                entry.param = param;
                hold(live);
            }
        }
        map->entries.push_back(entry);
    }
    midiMapper.publish(std::move(map));
}

ControlBindings::MidiHits ControlBindings::takeMidiHits() {
    // Both hit sets are taken before the early return, and a tick without hits ends there, before
    // the mapping list is read out of the session.
    std::array<std::uint64_t, 2> const presses = midiMapper.takePressHits();
    std::array<std::uint64_t, 2> const moved = midiMapper.takeParamHits();
    if ((presses[0] | presses[1] | moved[0] | moved[1]) == 0) return {};

    // A hit names a position of the list the map was bound from. It acts only through
    // that same mapping, found again in the session as it is now: an edit since the map
    // was bound (a learn that replaced mappings) may have moved another mapping into
    // the position, and the press must not run that one's action.
    std::vector<mappings::Mapping> const current = mappings::listOf(engine.session().root());
    // Tries the same position first, then the whole list. If A at 0 and B at 1 were bound and A
    // has since been removed, a hit on 1 finds B in the bound list, nothing at position 1 now, and
    // then B at position 0. The pointer leads into the local list, so the hits below store copies.
    auto mappingOf = [&](std::size_t position) -> mappings::Mapping const* {
        auto const bound = std::find_if(boundMappings.begin(), boundMappings.end(),
                                        [&](mappings::Mapping const& m) { return m.position == position; });
        if (bound == boundMappings.end()) return nullptr;
        auto const there = std::find_if(current.begin(), current.end(),
                                        [&](mappings::Mapping const& m) { return m.position == position; });
        if (there != current.end() && sameMapping(*there, *bound)) return &*there;
        auto const moved = std::find_if(current.begin(), current.end(),
                                        [&](mappings::Mapping const& m) { return sameMapping(m, *bound); });
        return moved != current.end() ? &*moved : nullptr;
    };

    MidiHits hits;
    forEachBit(presses, [&](std::size_t position) {
        if (mappings::Mapping const* mapping = mappingOf(position)) hits.presses.push_back(*mapping);
    });
    forEachBit(moved, [&](std::size_t position) {
        mappings::Mapping const* mapping = mappingOf(position);
        // Presses keep their mapping whatever its type, but only parameter mappings have a value
        // to write back.
        if (mapping != nullptr && mapping->type == mappings::TargetType::param) hits.moved.push_back(*mapping);
    });
    return hits;
}

void ControlBindings::writeBackParams(std::span<mappings::Mapping const> moved) {
    Transaction edit{"MIDI", {}, false};
    // Two mappings may drive one parameter. The value is read from the live parameter, not from
    // the mapping, so one operation per session path says it all.
    std::set<std::string> written;
    for (mappings::Mapping const& mapping : moved) {
        std::optional<automation::Place> const place =
            automation::placeOf(engine.session().root(), mapping.target);
        auto const [live, param] = resolve(mapping.target);
        if (!place || param == nullptr || written.contains(place->path)) continue;
        json value = sessionValue(*param);
        json const* held = engine.session().find(place->path);
        // A control that came back to the value the session holds adds no operation and refreshes
        // no assets.
        if (held != nullptr && *held == value) continue;
        if (param->flags.shapesAssets) live->refreshAssets();
        edit.set(place->path, std::move(value));
        written.insert(place->path);
    }
    // When nothing differs, no commit is made at all.
    if (edit.operations.empty()) return;
    // The audio thread already moved these parameters; change routing must not again.
    (void)engine.session().commit(edit, ChangeOrigin::midi);
}

// Finds the index of the track a press is meant for. An empty track id means the first track; an
// unknown id, or a session without tracks, gives nothing.
std::optional<std::size_t> ControlBindings::pressedTrack(json const& session, mappings::Mapping const& press) {
    json const& list = jsonRead::array(session, "tracks");
    if (press.target.track.empty()) return list.empty() ? std::nullopt : std::optional<std::size_t>(0);
    for (std::size_t i = 0; i < list.size(); ++i)
        if (jsonRead::text(list[i], "id") == press.target.track) return i;
    return std::nullopt;
}

void ControlBindings::switchScene(mappings::Mapping const& press) {
    std::optional<std::size_t> const index = pressedTrack(engine.session().root(), press);
    if (!index) return;
    json const& track = jsonRead::array(engine.session().root(), "tracks")[*index];
    std::size_t const sceneCount = jsonRead::array(jsonRead::object(track, "rig"), "scenes").size();
    // Must come before the arithmetic below: with no scenes the remainder would divide by zero and
    // sceneCount - 1 would wrap around.
    if (sceneCount == 0) return;
    std::optional<std::size_t> const active = scenes::activeOf(track);
    // With no active scene the steps count from scene 0. Of 4 scenes, previous then gives (0 + 4 -
    // 1) % 4 = 3 and next gives 1. Adding sceneCount before subtracting keeps the unsigned value
    // from going below zero. A plain number is clamped instead of wrapped: 9 picks scene 3.
    std::size_t const a = active.value_or(0);
    std::size_t chosen = 0;
    if (press.step == mappings::previousStep)
        chosen = (a + sceneCount - 1) % sceneCount;
    else if (press.step == mappings::nextStep)
        chosen = (a + 1) % sceneCount;
    else
        chosen = std::min(static_cast<std::size_t>(std::max(0, press.step)), sceneCount - 1);
    // An empty optional equals no index, so choosing scene 0 while none is active still commits.
    if (active == chosen) return;
    (void)engine.session().commit(Transaction{
        "Scene", {Operation::set("/tracks/" + std::to_string(*index) + "/scene", chosen)}, false});
}

// Commands

std::pair<std::shared_ptr<ModuleInstance>, Param*> ControlBindings::moduleCommandParam(
    std::string_view command) const {
    // The first match in track order, then node order, wins when several modules offer the
    // command. Nodes without a text id or without a live instance are passed over.
    for (json const& track : jsonRead::array(engine.session().root(), "tracks")) {
        std::string const trackId = jsonRead::text(track, "id");
        for (json const& node : jsonRead::array(jsonRead::object(track, "rig"), "nodes")) {
            json const* nodeId = jsonRead::find(node, "id");
            if (nodeId == nullptr || !nodeId->is_string()) continue;
            std::shared_ptr<ModuleInstance> live =
                engine.instance(trackId, nodeId->get_ref<std::string const&>());
            if (!live) continue;
            for (ModuleCommand const& offered : live->info().commandList)
                if (offered.id == command) {
                    // The parameter can be null even though the command was found, when the module
                    // lists a parameter it does not have. Callers test the parameter, not the
                    // instance.
                    Param* param = live->params().find(offered.param);
                    return {std::move(live), param};
                }
        }
    }
    return {};
}

// A press is a step to 1 and straight back to 0, which leaves the parameter ready for the next
// press. False means that no live module offers the command with a parameter behind it.
bool ControlBindings::pressModuleCommand(std::string_view command) {
    Param* param = moduleCommandParam(command).second;
    if (param == nullptr) return false;
    param->setValue(1.0f);  // each step is skipped while the parameter is fixed
    param->setValue(0.0f);
    return true;
}

// Module commands come first, so a module offering one of the trainer names takes it over. False
// is returned only for a command nobody knows; a trainer command that has nothing to change still
// counts as run.
bool ControlBindings::runCommand(std::string_view command) {
    if (pressModuleCommand(command)) return true;
    if (command != "trainer.start" && command != "trainer.stop" && command != "trainer.toggle") return false;
    json const& transport = jsonRead::object(engine.session().root(), "transport");
    // A copy, because the edit below sets the whole trainer object: changing one member of the
    // copy carries the others over.
    json trainer = jsonRead::object(transport, "trainer");
    json const* onMember = jsonRead::find(trainer, "on");
    // A missing or non-boolean member reads as off.
    bool const on = onMember != nullptr && onMember->is_boolean() && onMember->get<bool>();
    bool const next = command == "trainer.toggle" ? !on : command == "trainer.start";
    if (next == on) return true;  // already as asked

    // The trainer and the click go into one transaction, so they change in a single commit.
    Transaction edit{next ? "Start the speed trainer" : "Stop the speed trainer", {}, false};
    trainer["on"] = next;
    edit.set("/transport/trainer", trainer);
    if (next) {
        // Starting by MIDI starts the click, unless the backing track drives the speed
        // or the drum machine already keeps time.
        auto isOn = [&](std::string_view part) {
            json const* member = jsonRead::find(jsonRead::object(transport, part), "on");
            return member != nullptr && member->is_boolean() && member->get<bool>();
        };
        json const* drive = jsonRead::find(trainer, "drive");
        bool const backing = drive != nullptr && drive->is_string() && *drive == "backing";
        if (!backing && !isOn("metronome") && !isOn("drums")) {
            json metronome = jsonRead::object(transport, "metronome");
            metronome["on"] = true;
            edit.set("/transport/metronome", metronome);
        }
    }
    (void)engine.session().commit(edit);
    return true;
}

// MIDI learn

std::optional<std::string> ControlBindings::learnMidi(json target) {
    if (!target.is_null()) {
        // A refused target returns before anything is touched, so a learn armed earlier stays
        // armed.
        if (std::optional<std::string> complaint = mappings::validateTarget(target)) return complaint;
        // Draining has to come before the flag is raised. The audio thread may push as soon as it
        // sees the flag, and a later drain could throw away the very event the user is teaching.
        drain(learnQueue);  // nothing from before arming is learnt
        learnTarget = std::move(target);
        learning.store(true, std::memory_order_release);
        return std::nullopt;
    }
    learnTarget.reset();
    // Here the flag drops first, so the audio thread stops pushing before the queue is emptied. A
    // block that had already seen the flag may still push a few events; the drain at the next
    // arming removes those.
    learning.store(false, std::memory_order_release);
    drain(learnQueue);
    return std::nullopt;
}

void ControlBindings::learnFromMidi() {
    if (!learnTarget) return;
    std::optional<mappings::Source> source;
    MidiEvent event;
    // The first event that suits the target wins, but the loop runs on to empty the queue. If none
    // suits, learning stays armed for the next tick.
    while (learnQueue.tryPop(event))
        if (!source) source = mappings::learnable(event, *learnTarget);
    if (!source) return;

    // Learning is over before the commit below, so one arming gives at most one mapping, whether
    // or not the commit is accepted.
    json const target = std::move(*learnTarget);
    learnTarget.reset();
    learning.store(false, std::memory_order_release);
    drain(learnQueue);

    // Stays null for targets other than parameters, and for a parameter that is not live; the
    // default mode is then chosen without it.
    Param const* spec = nullptr;
    if (jsonRead::isText(jsonRead::find(target, "type"), "param")) {
        spec = resolve(automation::Target{jsonRead::text(target, "track"), jsonRead::text(target, "node"),
                                          jsonRead::text(target, "param")})
                   .second;
    }
    json const mapping = mappings::makeMapping(*source, target, mappings::defaultMode(target, spec));
    // A refusal (a 129th mapping) ends learning with nothing stored.
    (void)engine.session().commit(
        Transaction{"Learn MIDI", mappings::learnOperations(engine.session().root(), mapping), true});
}

// The tick's MIDI step

void ControlBindings::collectMidi() {
    // Engine::update() calls this ahead of its loop over the tracks. Learning returns at once
    // unless a target is armed.
    midiMapper.collect();
    learnFromMidi();
}

}  // namespace kv
