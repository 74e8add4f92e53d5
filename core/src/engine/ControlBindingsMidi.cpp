// The control bindings' MIDI side on the main thread: binding the session's mappings to
// live parameters and module commands, turning the audio thread's hits into edits, scene
// changes, preset loads, setlist steps and commands, the program-change step, and MIDI learn.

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
#include "kv/preset/LibraryPath.h"
#include "kv/scenes/Scenes.h"

namespace kv {

namespace {

bool sameShape(mappings::Shape const& a, mappings::Shape const& b) noexcept {
    return a.mode == b.mode && a.min == b.min && a.max == b.max && a.curve == b.curve && a.invert == b.invert;
}

/// The same mapping, wherever it stands in the list.
bool sameMapping(mappings::Mapping const& a, mappings::Mapping const& b) {
    return a.source == b.source && a.type == b.type && a.target == b.target && a.macro == b.macro &&
           a.step == b.step && a.path == b.path && a.command == b.command && sameShape(a.shape, b.shape);
}

void drain(detail::SpscRing<MidiEvent>& queue) noexcept {
    MidiEvent ignored;
    while (queue.tryPop(ignored)) {
    }
}

}  // namespace

// Binding and write-back

void ControlBindings::publishMidiMap() {
    boundMappings = mappings::listOf(engine.document.root());
    auto map = std::make_unique<MidiMapper::Map>();
    auto hold = [&keep = map->keep](std::shared_ptr<ModuleInstance> const& live) {
        if (std::find(keep.begin(), keep.end(), live) == keep.end()) keep.push_back(live);
    };
    for (mappings::Mapping const& mapping : boundMappings) {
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

void ControlBindings::writeBackMidi() {
    std::array<std::uint64_t, 2> const presses = midiMapper.takePressHits();
    std::array<std::uint64_t, 2> const moved = midiMapper.takeParamHits();
    if ((presses[0] | presses[1] | moved[0] | moved[1]) == 0) return;

    // A hit names a position of the list the map was bound from. It acts only through
    // that same mapping, found again in the session as it is now: an edit since the map
    // was bound (a learn that replaced mappings) may have moved another mapping into
    // the position, and the press must not run that one's action.
    std::vector<mappings::Mapping> const current = mappings::listOf(engine.document.root());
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

    forEachBit(presses, [&](std::size_t position) {
        if (mappings::Mapping const* mapping = mappingOf(position)) runPress(*mapping);
    });

    Transaction edit{"MIDI", {}, false};
    std::set<std::string> written;
    forEachBit(moved, [&](std::size_t position) {
        mappings::Mapping const* mapping = mappingOf(position);
        if (mapping == nullptr || mapping->type != mappings::TargetType::param) return;
        std::optional<automation::Place> const place =
            automation::placeOf(engine.document.root(), mapping->target);
        auto const [live, param] = resolve(mapping->target);
        if (!place || param == nullptr || written.contains(place->path)) return;
        json value = sessionValue(*param);
        json const* held = engine.document.find(place->path);
        if (held != nullptr && *held == value) return;
        if (param->flags.shapesAssets) live->refreshAssets();
        edit.set(place->path, std::move(value));
        written.insert(place->path);
    });
    if (edit.operations.empty()) return;
    // The audio thread already moved these parameters; change routing must not again.
    (void)engine.document.commit(edit, ChangeOrigin::midi);
}

void ControlBindings::runPress(mappings::Mapping const& mapping) {
    using mappings::TargetType;
    if (mapping.type == TargetType::setlist) {
        Engine::ActiveSetlist const* at = engine.activeSetlist();
        if (at == nullptr) return;
        std::size_t const steps = at->setlist.steps.size();
        if (mapping.step == mappings::previousStep) {
            if (at->step > 0 && steps > 0) (void)engine.goToStep(at->step - 1);
        } else if (mapping.step == mappings::nextStep) {
            if (at->step + 1 < steps) (void)engine.goToStep(at->step + 1);
        } else if (mapping.step >= 0 && static_cast<std::size_t>(mapping.step) < steps) {
            (void)engine.goToStep(static_cast<std::size_t>(mapping.step));
        }
        return;
    }
    if (mapping.type == TargetType::command) {
        if (!runCommand(mapping.command) && engine.commandHook) engine.commandHook(mapping.command);
        return;
    }
    if (mapping.type != TargetType::scene && mapping.type != TargetType::preset) return;

    json const& list = jsonRead::array(engine.document.root(), "tracks");
    std::optional<std::size_t> index;
    if (mapping.target.track.empty()) {
        if (!list.empty()) index = 0;
    } else {
        for (std::size_t i = 0; i < list.size() && !index; ++i)
            if (jsonRead::text(list[i], "id") == mapping.target.track) index = i;
    }
    if (!index) return;

    if (mapping.type == TargetType::preset) {
        // The path comes from the session, which shared sessions and bundles carry: it
        // may only name a file inside the preset libraries.
        std::optional<std::filesystem::path> const file =
            preset::libraryFile(engine.assetManager.locations(), mapping.path);
        if (!file) {
            engine.log(diag::Level::warning, "engine",
                       "a MIDI mapping names the preset '" + mapping.path +
                           "', which is not in the preset libraries");
            return;
        }
        preset::LoadedFile loaded = preset::readFile(engine.assetManager.locations(), mapping.path);
        if (loaded.document) (void)engine.loadPreset(std::move(*loaded.document), *index, nullptr, mapping.path);
        return;
    }

    std::size_t const sceneCount = jsonRead::array(jsonRead::object(list[*index], "rig"), "scenes").size();
    if (sceneCount == 0) return;
    std::optional<std::size_t> const active = scenes::activeOf(list[*index]);
    std::size_t const a = active.value_or(0);
    std::size_t chosen = 0;
    if (mapping.step == mappings::previousStep)
        chosen = (a + sceneCount - 1) % sceneCount;
    else if (mapping.step == mappings::nextStep)
        chosen = (a + 1) % sceneCount;
    else
        chosen = std::min(static_cast<std::size_t>(std::max(0, mapping.step)), sceneCount - 1);
    if (active == chosen) return;
    (void)engine.document.commit(Transaction{
        "Scene", {Operation::set("/tracks/" + std::to_string(*index) + "/scene", chosen)}, false});
}

// Commands

std::pair<std::shared_ptr<ModuleInstance>, Param*> ControlBindings::moduleCommandParam(
    std::string_view command) const {
    for (json const& track : jsonRead::array(engine.document.root(), "tracks")) {
        std::string const trackId = jsonRead::text(track, "id");
        for (json const& node : jsonRead::array(jsonRead::object(track, "rig"), "nodes")) {
            json const* nodeId = jsonRead::find(node, "id");
            if (nodeId == nullptr || !nodeId->is_string()) continue;
            std::shared_ptr<ModuleInstance> live =
                engine.instance(trackId, nodeId->get_ref<std::string const&>());
            if (!live) continue;
            for (ModuleCommand const& offered : live->info().commandList)
                if (offered.id == command) {
                    Param* param = live->params().find(offered.param);
                    return {std::move(live), param};
                }
        }
    }
    return {};
}

bool ControlBindings::pressModuleCommand(std::string_view command) {
    Param* param = moduleCommandParam(command).second;
    if (param == nullptr) return false;
    param->setValue(1.0f);  // each step is skipped while the parameter is fixed
    param->setValue(0.0f);
    return true;
}

bool ControlBindings::runCommand(std::string_view command) {
    if (pressModuleCommand(command)) return true;
    if (command != "trainer.start" && command != "trainer.stop" && command != "trainer.toggle") return false;
    json const& transport = jsonRead::object(engine.document.root(), "transport");
    json trainer = jsonRead::object(transport, "trainer");
    json const* onMember = jsonRead::find(trainer, "on");
    bool const on = onMember != nullptr && onMember->is_boolean() && onMember->get<bool>();
    bool const next = command == "trainer.toggle" ? !on : command == "trainer.start";
    if (next == on) return true;  // already as asked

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
    (void)engine.document.commit(edit);
    return true;
}

// MIDI learn

std::optional<std::string> ControlBindings::learnMidi(json target) {
    if (!target.is_null()) {
        if (std::optional<std::string> complaint = mappings::validateTarget(target)) return complaint;
        drain(learnQueue);  // nothing from before arming is learnt
        learnTarget = std::move(target);
        learning.store(true, std::memory_order_release);
        return std::nullopt;
    }
    learnTarget.reset();
    learning.store(false, std::memory_order_release);
    drain(learnQueue);
    return std::nullopt;
}

void ControlBindings::learnFromMidi() {
    if (!learnTarget) return;
    std::optional<mappings::Source> source;
    MidiEvent event;
    while (learnQueue.tryPop(event))
        if (!source) source = mappings::learnable(event, *learnTarget);
    if (!source) return;

    json const target = std::move(*learnTarget);
    learnTarget.reset();
    learning.store(false, std::memory_order_release);
    drain(learnQueue);

    Param const* spec = nullptr;
    if (jsonRead::isText(jsonRead::find(target, "type"), "param")) {
        spec = resolve(automation::Target{jsonRead::text(target, "track"), jsonRead::text(target, "node"),
                                          jsonRead::text(target, "param")})
                   .second;
    }
    json const mapping = mappings::makeMapping(*source, target, mappings::defaultMode(target, spec));
    // A refusal (a 129th mapping) ends learning with nothing stored.
    (void)engine.document.commit(
        Transaction{"Learn MIDI", mappings::learnOperations(engine.document.root(), mapping), true});
}

// The tick's MIDI step

void ControlBindings::updateMidi() {
    midiMapper.collect();
    learnFromMidi();
    writeBackMidi();
    engine.stepByProgram();
}

}  // namespace kv
