// The control bindings' host side on the main thread: the names a host shows, the
// session's values copied in, the map that binds macros and slots to live parameters, and
// the host's changes written back into the session; and the tick's binding steps.

#include "kv/engine/ControlBindings.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kv/automation/Automation.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/Engine.h"
#include "kv/module/SessionValue.h"
#include "kv/scenes/Scenes.h"

namespace kv {

namespace {

// std::clamp would hand a NaN back unchanged, so it is turned into 0 first.
float clamp01(float v) noexcept {
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

/// A gain slot's value (0..1) for a session gain in dB; single precision, as it is shown.
float valueOfDb(std::size_t slot, float db) noexcept {
    // `slot` must be a valid index into gainRanges. With lowDb -60 and widthDb 80, for example,
    // -20 dB gives 40 / 80 = 0.5.
    HostParameters::GainRange const range = HostParameters::gainRanges[slot];
    return clamp01((db - static_cast<float>(range.lowDb)) / static_cast<float>(range.widthDb));
}

/// The session gain in dB that a gain slot's value stands for.
double dbOfValue(std::size_t slot, double value) noexcept {
    // Inverse of valueOfDb(), but without clamping: a value outside 0..1 gives a gain outside the
    // range.
    HostParameters::GainRange const range = HostParameters::gainRanges[slot];
    return value * range.widthDb + range.lowDb;
}

/// The instance's own bypass when the id names it, else the parameter of that id.
Param* paramOf(ModuleInstance& instance, std::string_view id) {
    if (id == instance.bypassParam().id) return &instance.bypassParam();
    return instance.params().find(id);
}

/// Sets member `key` of the object at `container` to `value`, unless it already holds
/// an equal value; a missing container, or one that is no object, becomes an object
/// holding only that member (merged with such an object this edit already sets).
void setMember(Transaction& edit, json const* held, std::string const& container, std::string const& key,
               json value) {
    // `held` is the session before this edit, so a container that is being created has to be
    // looked for in the edit itself. If "/master" is missing and both gain and bypass changed, the
    // second call adds its member here; a second set of the whole object would discard the first.
    for (Operation& earlier : edit.operations)
        if (earlier.op == Operation::Kind::set && earlier.path == container && earlier.value.is_object()) {
            earlier.value[key] = std::move(value);
            return;
        }
    if (held != nullptr && held->is_object()) {
        // Skipping equal values lets writeBackHost() end up with an empty edit and commit nothing.
        json const* member = jsonRead::find(*held, key);
        if (member == nullptr || *member != value) edit.set(container + "/" + key, std::move(value));
        return;
    }
    edit.set(container, json{{key, std::move(value)}});
}

}  // namespace

// Finds the live module and parameter for a target, or an empty pair. The parameter belongs to the
// module, so the caller must hold the returned shared pointer for as long as it uses the raw one.
std::pair<std::shared_ptr<ModuleInstance>, Param*> ControlBindings::resolve(
    automation::Target const& target) const {
    for (auto const& track : engine.trackSlots()) {
        // A track on its way out is passed over, so that another one with the same id can match.
        if (track->leaving || track->id != target.track) continue;
        CompiledGraph const* newest = track->runtime.newestGraph();
        if (newest == nullptr) continue;
        std::shared_ptr<ModuleInstance> live = newest->instance(target.node);
        Param* param = live ? paramOf(*live, target.param) : nullptr;
        // The first matching track that has a graph decides; a missing node or parameter there
        // ends the search.
        if (param == nullptr) return {};
        return {std::move(live), param};
    }
    return {};
}

std::string ControlBindings::hostName(unsigned long index) const {
    static constexpr std::string_view fixedNames[] = {"Input Gain", "Output Gain", "Bypass", "Scene"};
    json const& root = engine.session().root();
    // The indices below firstMacro are 0 input gain, 1 output gain, 2 bypass and 3 scene;
    // showHostValues() and writeBackHost() use the same numbers.
    if (index < HostParameters::firstMacro) return std::string(fixedNames[index]);
    if (index < HostParameters::firstSlot)
        return automation::macroNameOf(root, index - HostParameters::firstMacro);
    if (index >= HostParameters::count) return {};
    std::size_t const slot = index - HostParameters::firstSlot;
    // Slots are numbered from 1 for display. This is also the fallback name when the slot is
    // unbound, or its target is missing from the session or from the live graph.
    std::string const base = "Slot " + std::to_string(slot + 1);
    std::optional<automation::Target> const target = automation::slotOf(root, slot);
    if (!target) return base;
    std::optional<automation::Place> const place = automation::placeOf(root, *target);
    auto const [live, param] = resolve(*target);
    if (!place || param == nullptr) return base;
    json const& list = jsonRead::array(root, "tracks");
    std::string name;
    if (place->track < list.size()) {
        json const& nodes = jsonRead::array(jsonRead::object(list[place->track], "rig"), "nodes");
        if (place->node < nodes.size())
            if (json const* member = jsonRead::find(nodes[place->node], "name");
                member != nullptr && member->is_string())
                name = member->get<std::string>();
    }
    // The node's own name in the session wins; the module's general name stands in when that is
    // missing, empty or not a string.
    if (name.empty()) name = std::string(live->info().name);
    return name + " " + std::string(param->name);
}

// Session values feed the gains, bypass, scene and macros, while slots show their live parameter's
// value.
void ControlBindings::showHostValues() {
    json const& root = engine.session().root();
    auto show = [this](std::size_t index, float value) {
        // The host's own newer value still waits to reach the session.
        if (!hostParams.isWriteBackPending(index)) hostParams.show(index, value);
    };
    // The release store lets a thread that loads the pointer with acquire see the track's earlier
    // writes.
    hostInputTrack.store(engine.trackAt(0), std::memory_order_release);

    json const& list = jsonRead::array(root, "tracks");
    if (!list.empty()) {
        json const& first = list[0];
        float const gain = jsonRead::floatOr(jsonRead::object(first, "input"), "gain", 0.0f);
        show(HostParameters::inputGain, valueOfDb(HostParameters::inputGain, gain));
        std::size_t const sceneCount = jsonRead::array(jsonRead::object(first, "rig"), "scenes").size();
        std::optional<std::size_t> const active = scenes::activeOf(first);
        // Scene i of n is shown as i / (n - 1): with 5 scenes, index 2 gives 0.5. A single scene
        // is handled apart, since n - 1 would be a zero divisor.
        show(3, sceneCount <= 1 || !active
                    ? 0.0f
                    : clamp01(static_cast<float>(*active) / static_cast<float>(sceneCount - 1)));
    }
    json const* master = jsonRead::find(root, "master");
    if (master != nullptr && master->is_object()) {
        float const gain = jsonRead::floatOr(*master, "gain", 0.0f);
        show(HostParameters::outputGain, valueOfDb(HostParameters::outputGain, gain));
        json const* bypass = jsonRead::find(*master, "bypass");
        show(2, bypass != nullptr && bypass->is_boolean() && bypass->get<bool>() ? 1.0f : 0.0f);
    } else {
        // Without a master object the host sees 0 dB and no bypass, the same defaults as for
        // missing members.
        show(HostParameters::outputGain, valueOfDb(HostParameters::outputGain, 0.0f));
        show(2, 0.0f);
    }
    for (std::size_t m = 0; m < automation::maxMacros; ++m)
        show(HostParameters::firstMacro + m, clamp01(automation::macroValueOf(root, m)));
    // Slots are read through the published map, so after a change of bindings publishHostMap() has
    // to run before this.
    if (HostParameters::Map const* map = hostParams.published())
        for (std::size_t s = 0; s < map->slots.size(); ++s)
            if (Param const* param = map->slots[s])
                show(HostParameters::firstSlot + s, clamp01(param->normalizedValue()));
}

// Builds a complete new map from the session and the newest graphs, then hands it over in one go,
// so a map is not altered here once it is published.
void ControlBindings::publishHostMap() {
    json const& root = engine.session().root();
    auto map = std::make_unique<HostParameters::Map>();
    // The map stores raw Param pointers; `keep` shares ownership of their modules so that they
    // outlive a graph change. A module bound several times is held once.
    auto hold = [&keep = map->keep](std::shared_ptr<ModuleInstance> const& live) {
        if (std::find(keep.begin(), keep.end(), live) == keep.end()) keep.push_back(live);
    };
    for (std::size_t s = 0; s < automation::maxSlots; ++s) {
        std::optional<automation::Target> const target = automation::slotOf(root, s);
        if (!target) continue;
        auto const [live, param] = resolve(*target);
        if (param == nullptr) continue;
        map->slots[s] = param;
        hold(live);
    }
    for (std::size_t m = 0; m < automation::maxMacros; ++m) {
        for (automation::MacroTarget const& target : automation::macroTargetsOf(root, m)) {
            auto const [live, param] = resolve(target.target);
            // A macro may have several targets; those that resolve to nothing live are left out
            // while the rest still work.
            if (param == nullptr) continue;
            map->macros[m].push_back({param, target.min, target.max, target.curve});
            hold(live);
        }
    }
    hostParams.publish(std::move(map));
}

// Sets the live parameter and records the result in the transaction; committing is up to the
// caller. A target missing from either the session or the live graph is skipped whole, so the two
// do not drift apart.
void ControlBindings::moveTarget(automation::Target const& target, float value, Transaction& transaction) {
    std::optional<automation::Place> const place = automation::placeOf(engine.session().root(), target);
    auto const [live, param] = resolve(target);
    if (!place || param == nullptr) return;
    float const before = param->get();
    param->setNormalizedValue(value);
    // Comparing the value before and after avoids an asset refresh when the set changed nothing.
    if (param->flags.shapesAssets && param->get() != before) live->refreshAssets();
    // Read after the set, so the session receives what the parameter now holds, not the raw 0..1
    // value.
    json stored = sessionValue(*param);
    json const* held = engine.session().find(place->path);
    if (held == nullptr || *held != stored) transaction.set(place->path, std::move(stored));
}

// Brings the host's changes into the session in two passes: the scene first, in its own commit,
// then everything else in a single edit together with the pending macros.
void ControlBindings::writeBackHost() {
    std::vector<std::pair<std::size_t, float>> changes;
    forEachBit(hostParams.takeWrittenBack(),
               [&](std::size_t index) { changes.emplace_back(index, hostParams.value(index)); });
    if (changes.empty() && pendingMacros == 0) return;

    for (auto const& [index, value] : changes) {
        if (index != 3) continue;
        json const& list = jsonRead::array(engine.session().root(), "tracks");
        if (list.empty()) break;
        std::size_t const sceneCount = jsonRead::array(jsonRead::object(list[0], "rig"), "scenes").size();
        if (sceneCount == 0) break;
        // The reverse of the scene display, rounded to the nearest index: with 4 scenes, 0.5 gives
        // 3 * 0.5 = 1.5, which lround takes to 2. The max stops a negative result from becoming a
        // huge size_t.
        auto const wanted =
            static_cast<std::size_t>(std::max(0L, std::lround(static_cast<float>(sceneCount - 1) * value)));
        // With no active scene the comparison also counts as different, so the wanted scene gets
        // set.
        if (scenes::activeOf(list[0]) != wanted)
            (void)engine.session().commit(
                Transaction{"Scene", {Operation::set("/tracks/0/scene", wanted)}, false});
    }

    // Fetched after the scene commit, so the comparisons below see the session as that commit left
    // it.
    json const& root = engine.session().root();
    Transaction edit{"Automation", {}, false};
    for (auto const& [index, value] : changes) {
        double const v = value;
        if (index == 0) {
            // Without a track there is no object to hold the input gain, and the change is
            // dropped. The master object, in contrast, is created when missing.
            if (!jsonRead::array(root, "tracks").empty())
                setMember(edit, engine.session().find("/tracks/0/input"), "/tracks/0/input", "gain",
                          dbOfValue(HostParameters::inputGain, v));
        } else if (index == 1) {
            setMember(edit, engine.session().find("/master"), "/master", "gain",
                      dbOfValue(HostParameters::outputGain, v));
        } else if (index == 2) {
            setMember(edit, engine.session().find("/master"), "/master", "bypass", value >= 0.5f);
        } else if (index >= HostParameters::firstMacro && index < HostParameters::firstSlot) {
            std::size_t const m = index - HostParameters::firstMacro;
            // Only the macro's own value is skipped when equal; its targets are moved regardless.
            if (value != automation::macroValueOf(root, m))
                for (Operation& operation : automation::macroValueOperations(root, m, value))
                    edit.operations.push_back(std::move(operation));
            for (automation::MacroTarget const& target : automation::macroTargetsOf(root, m))
                moveTarget(target.target, automation::shape(value, target.min, target.max, target.curve),
                           edit);
        } else if (index >= HostParameters::firstSlot && index < HostParameters::count) {
            // A change to an unbound slot has nowhere to go and is ignored.
            if (std::optional<automation::Target> const target =
                    automation::slotOf(root, index - HostParameters::firstSlot))
                moveTarget(*target, value, edit);
        }
    }
    // Macro values another edit changed reach their targets here.
    for (std::size_t m = 0; m < automation::maxMacros; ++m) {
        // Bit m stands for macro m: a mask of 5 (binary 101) selects macros 0 and 2. Their values
        // come from the session, not from the host.
        if ((pendingMacros >> m & 1u) == 0) continue;
        float const value = automation::macroValueOf(root, m);
        for (automation::MacroTarget const& target : automation::macroTargetsOf(root, m))
            moveTarget(target.target, automation::shape(value, target.min, target.max, target.curve), edit);
    }
    // Cleared before the early return below, so that macros whose targets already matched are not
    // run again on the next call.
    pendingMacros = 0;

    if (edit.operations.empty()) return;
    // The audio thread already plays these values; change routing must not apply them again.
    (void)engine.session().commit(edit, ChangeOrigin::host);
}

// The tick's closing step

void ControlBindings::updateMaps() {
    // The flag drops before the rebuild, so a request raised during it survives until the next
    // call. The host map comes before the values because slots are shown through it.
    if (mapsDirty) {
        mapsDirty = false;
        publishHostMap();
        publishMidiMap();
        showHostValues();
    }
    hostParams.collect();
    // Runs on each call, whether or not the maps were rebuilt, and resolves its targets anew
    // instead of going through the published map.
    writeBackHost();
}

}  // namespace kv
