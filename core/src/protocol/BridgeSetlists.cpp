/*
 * Answers the setlist requests: list, save, remove, open, step and close, all routed by name
 * through setlistRequest. Replies to the requests that move the active setlist end with
 * setlistState, read after the engine has acted, so the page sees the resulting step. Saving and
 * removing go through the engine rather than straight to the setlist library.
 */
#include <string>
#include <utility>

#include "Arguments.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/setlist/Library.h"
#include "kv/setlist/Setlist.h"

namespace kv {

using protocol::answer;
using protocol::failure;
using protocol::detail::hasMember;
using protocol::detail::textOf;

namespace {

constexpr std::string_view stepTargetComplaint =
    "'setlist.step' needs 'to': a step's number (from 0), \"next\" or \"previous\"";

/// A JSON integer of 0 or more; 1.0 and "2" are not.
std::optional<std::uint64_t> stepNumber(json const& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// The "active" member is present in either case: null when no setlist is open, otherwise an
// object. An empty problem is likewise sent as null, so the page can test for null alone.
json BridgeEndpoint::setlistState() const {
    Engine::ActiveSetlist const* playing = engine.activeSetlist();
    if (playing == nullptr) return json::object({{"active", nullptr}});
    json active = json::object();
    active["path"] = playing->path;
    active["step"] = static_cast<std::uint64_t>(playing->step);
    active["problem"] = playing->problem.empty() ? json(nullptr) : json(playing->problem);
    active["setlist"] = setlist::toJson(playing->setlist);
    return json::object({{"active", std::move(active)}});
}

// Names are compared in turn, and whatever matches none of them reaches the close at the end. A
// new request therefore needs its branch above that point, and the caller must pass setlist names
// only.
json BridgeEndpoint::setlistRequest(std::string_view name, json const& params) {
    if (name == "setlist.list") {
        // A "refresh" of another type throws here and is reported as the engine's failure.
        if (hasMember(params, "refresh") && params.at("refresh").get<bool>())
            engine.setlists().refresh(engine.assets().locations());
        json list = json::array();
        for (setlist::Entry const& entry : engine.setlists().entries())
            list.push_back(setlist::toJson(entry));
        // The list reply is built on the state object, so "active" and "setlists" arrive together.
        json state = setlistState();
        state["setlists"] = std::move(list);
        return answer(std::move(state));
    }
    if (name == "setlist.save") {
        if (!hasMember(params, "setlist")) return failure("'setlist.save' needs a 'setlist'");
        // The JSON is parsed into a setlist first; the engine is handed the parsed form, never the
        // raw params.
        setlist::ReadResult read = setlist::read(params.at("setlist"));
        if (!read) return failure(std::move(read.error));
        std::string const replace = textOf(params, "replace").value_or(std::string());
        setlist::SaveResult const saved = engine.saveSetlist(*read.setlist, replace);
        if (!saved.error.empty()) return failure(saved.error);
        return answer(json::object({{"path", saved.path}}));
    }
    if (name == "setlist.remove") {
        std::optional<std::string> const path = textOf(params, "path");
        if (!path) return failure("'setlist.remove' needs a 'path'");
        if (std::optional<Error> error = engine.removeSetlist(*path)) return failure(error->message);
        return answer(json::object());
    }
    if (name == "setlist.open") {
        std::optional<std::string> const path = textOf(params, "path");
        if (!path) return failure("'setlist.open' needs a 'path'");
        // Opening starts at the first step unless "step" names another. A value such as -1 or "2"
        // is refused before the engine is asked to open anything.
        std::uint64_t step = 0;
        if (hasMember(params, "step")) {
            std::optional<std::uint64_t> const given = stepNumber(params.at("step"));
            if (!given) return failure("'step' must be a whole number");
            step = *given;
        }
        if (std::optional<Error> error = engine.openSetlist(*path, step)) return failure(error->message);
        return answer(setlistState());
    }
    if (name == "setlist.step") {
        // A missing "to" becomes null, which equals neither word and is no number, so it ends at
        // the complaint like other unusable values. The text "2" does too, while the number 2 goes
        // to goToStep. Whether that step exists is left to the engine, whose error is passed on.
        json const to = hasMember(params, "to") ? params.at("to") : json(nullptr);
        std::optional<Error> error;
        if (to == "next") {
            error = engine.nextStep();
        } else if (to == "previous") {
            error = engine.previousStep();
        } else if (std::optional<std::uint64_t> const step = stepNumber(to)) {
            error = engine.goToStep(*step);
        } else {
            return failure(std::string(stepTargetComplaint));
        }
        if (error) return failure(error->message);
        return answer(setlistState());
    }
    // Reached by elimination, with no look at the params; the state sent back is read after
    // closing.
    engine.closeSetlist();
    return answer(setlistState());
}

}  // namespace kv
