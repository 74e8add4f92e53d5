// The page's recorder, takes and catcher requests: each argument is checked for its
// type before anything runs, so that no argument makes `handle` throw.

#include <cmath>
#include <system_error>

#include "kv/engine/Engine.h"
#include "kv/protocol/Reply.h"
#include "kv/protocol/Requests.h"
#include "kv/record/Recorder.h"

namespace kv::record {
namespace {

/// The member when the argument is an object and the member a text, else "".
std::string textOr(json const& argument, char const* key) {
    if (!argument.is_object()) return {};
    auto const found = argument.find(key);
    return found != argument.end() && found->is_string() ? found->get<std::string>() : std::string();
}

/// The member when the argument is an object holding the key, else null.
json memberOrNull(json const& argument, char const* key) {
    if (!argument.is_object()) return nullptr;
    auto const found = argument.find(key);
    return found == argument.end() ? json() : *found;
}

using protocol::answer;
using protocol::failure;

// Tells an absent member from one that is null or of the wrong type, which `memberOrNull` cannot:
// {"loop": null} is refused where {} is accepted.
bool holds(json const& argument, char const* key) {
    return argument.is_object() && argument.contains(key);
}

}  // namespace

// Built on the first call and shared by all recorders, which works because the handlers keep no
// state and get their recorder as an argument.
protocol::RequestTable<Recorder::Handler> const& Recorder::requestTable() {
    static protocol::RequestTable<Handler> const table = [] {
        protocol::RequestTable<Handler> t("the recorder");
        // These names bind by position, so their order has to follow `recorderRequests`; a swap of
        // two would still compile and tie handlers to the wrong requests.
        auto const [get, record, capture, play, stopTake, renderTake, rename, remove, reveal, importTake] =
            protocol::requests::recorderRequests;
        auto const [catcherGet, catcherSet, catcherKeep] = protocol::requests::catcherRequests;
        // A step that may refuse: the state it names on success, its error text otherwise.
        using Step = bool (*)(Recorder&, json const& argument, std::string& error);
        // Wraps a step into a handler. `Step` is a plain function pointer, so the lambdas given
        // here cannot capture anything.
        auto const stateAfter = [](Step step, json (Recorder::*shown)() const) {
            return [step, shown](Recorder& self, std::string_view, json const& argument) {
                std::string error;
                if (!step(self, argument, error)) return failure(std::move(error));
                return answer((self.*shown)());
            };
        };
        t.bind(get, [](Recorder& self, std::string_view, json const&) { return answer(self.state()); });
        t.bind(record, [](Recorder& self, std::string_view, json const& argument) {
            json const on = memberOrNull(argument, "on");
            // 'on' has no default: an absent one arrives as null and is refused like a wrong type.
            if (!on.is_boolean()) return failure("'recorder.record' needs 'on': true or false");
            if (!on.get<bool>()) {
                // Answers with the state at once; the files are finished by a later pass of the
                // writer.
                self.stop();
                return answer(self.state());
            }
            std::string error;
            if (!self.start(error)) return failure(std::move(error));
            return answer(self.state());
        });
        // The same `keep` as 'catcher.keep' calls, but without a length and answered with the
        // recorder's state instead of the catcher's.
        t.bind(capture, stateAfter([](Recorder& self, json const&,
                                      std::string& error) { return self.keep(std::nullopt, error); },
                                   &Recorder::state));
        t.bind(play, [](Recorder& self, std::string_view, json const& argument) {
            std::string const source = textOr(argument, "source");
            if (source != "di" && source != "processed")
                return failure("'takes.play' needs 'source': \"di\" or \"processed\"");
            json const loop = memberOrNull(argument, "loop");
            // 'loop' may be left out and then counts as false, but a given one has to be a
            // boolean.
            if (holds(argument, "loop") && !loop.is_boolean())
                return failure("'takes.play' needs 'loop': true or false");
            json const from = memberOrNull(argument, "from");
            // More lenient than 'loop': anything but a number starts at 0.
            double const start = from.is_number() ? from.get<double>() : 0.0;
            std::string error;
            if (!self.play(textOr(argument, "id"), source == "processed",
                           loop.is_boolean() && loop.get<bool>(), start, error))
                return failure(std::move(error));
            return answer(self.state());
        });
        t.bind(stopTake, [](Recorder& self, std::string_view, json const&) {
            self.stopPlaying();
            return answer(self.state());
        });
        t.bind(renderTake,
               stateAfter([](Recorder& self, json const& argument,
                             std::string& error) { return self.render(textOr(argument, "id"), error); },
                          &Recorder::state));
        t.bind(rename, stateAfter(
                           [](Recorder& self, json const& argument, std::string& error) {
                               return self.renameTake(textOr(argument, "id"), textOr(argument, "name"),
                                                      error);
                           },
                           &Recorder::state));
        t.bind(remove, [](Recorder& self, std::string_view, json const& argument) {
            return self.removeRequest(textOr(argument, "id"));
        });
        t.bind(reveal, [](Recorder& self, std::string_view, json const& argument) {
            return self.revealRequest(textOr(argument, "id"));
        });
        t.bind(importTake, [](Recorder& self, std::string_view, json const& argument) {
            return self.importRequest(argument);
        });
        t.bind(catcherGet,
               [](Recorder& self, std::string_view, json const&) { return answer(self.catcherState()); });
        t.bind(catcherKeep, [](Recorder& self, std::string_view, json const& argument) {
            // A null argument counts as a request without options.
            if (!argument.is_object() && !argument.is_null())
                return failure("'catcher.keep' takes an object");
            json const seconds = memberOrNull(argument, "seconds");
            // Zero is refused, and so is a NaN, for which the comparison is false. Without
            // 'seconds' the length stays empty and is left for `keep` to settle.
            if (holds(argument, "seconds") && !(seconds.is_number() && seconds.get<double>() > 0.0))
                return failure("'catcher.keep' takes 'seconds' above 0");
            std::optional<double> length;
            if (seconds.is_number()) length = seconds.get<double>();
            std::string error;
            if (!self.keep(length, error)) return failure(std::move(error));
            return answer(self.catcherState());
        });
        // Both members are checked before `setCatcher` runs, so a request is taken whole or not at
        // all: {"on": true, "seconds": 10} is refused and does not switch the catcher on.
        t.bind(catcherSet, [](Recorder& self, std::string_view, json const& argument) {
            if (!argument.is_object() && !argument.is_null()) return failure("'catcher.set' takes an object");
            json const seconds = memberOrNull(argument, "seconds");
            json const on = memberOrNull(argument, "on");
            if (holds(argument, "on") && !on.is_boolean())
                return failure("'catcher.set' takes 'on': true or false");
            if (holds(argument, "seconds") &&
                !(seconds.is_number() && seconds.get<double>() >= 30.0 && seconds.get<double>() <= 300.0))
                return failure("'catcher.set' takes 'seconds' from 30 to 300");
            // An empty optional means the member was not given, which `setCatcher` could not tell
            // from a plain false.
            std::optional<bool> const wantOn =
                on.is_boolean() ? std::optional<bool>(on.get<bool>()) : std::nullopt;
            std::optional<double> const wantSeconds =
                seconds.is_number() ? std::optional<double>(seconds.get<double>()) : std::nullopt;
            std::string error;
            if (!self.setCatcher(wantOn, wantSeconds, error)) return failure(std::move(error));
            return answer(self.catcherState());
        });
        return t;
    }();
    return table;
}

// An unknown name is answered with a failure; a known one gets its argument unchecked, since each
// handler checks its own.
json Recorder::handle(std::string_view name, json const& argument) {
    Handler const* handler = requestTable().find(name);
    if (handler == nullptr) return failure(protocol::unknownRequest(name));
    return (*handler)(*this, name, argument);
}

// The refusals come before the player is stopped, so a removal turned down by them leaves the
// playback running. Playback of this take ends before its files go.
json Recorder::removeRequest(std::string const& id) {
    std::string error;
    {
        std::lock_guard const state(stateMutex);
        // The lock is let go after this look because `removeTake` locks for itself; it asks
        // `refused` again, as the state may have changed in between.
        if (refused(id, error)) return failure(std::move(error));
    }
    if (rendering && rendering->take == id) return failure("the take is being re-amped");
    if (playNotice && playNotice->take == id) stopPlaying();
    if (!removeTake(id, error)) return failure(std::move(error));
    return answer(state());
}

json Recorder::revealRequest(std::string const& id) {
    if (!options.reveal) return failure("there is no file manager to show takes in here");
    // An empty id stands for the whole takes folder; any other has to name a take that is found
    // before its folder is used.
    if (!id.empty() && !takesFolder.find(id)) return failure("no take '" + id + "'");
    std::error_code ignored;
    // Made here so that there is a folder to show even before the first take. Its error can be
    // ignored, since the result of `reveal` decides the answer.
    std::filesystem::create_directories(takesFolder.path(), ignored);
    if (!options.reveal(id.empty() ? takesFolder.path() : takesFolder.folderOf(id)))
        return failure("could not show the takes folder");
    return answer(state());
}

// The source is looked for in order: a 'file' by path, then an 'asset' by its known locations,
// then the host's file dialog. A given 'file' wins over an 'asset'.
json Recorder::importRequest(json const& argument) {
    std::string file = textOr(argument, "file");
    std::string const asset = textOr(argument, "asset");
    if (file.empty() && !asset.empty()) {
        AssetLocations const locations = engine.assets().locations();
        for (std::filesystem::path const& candidate : locations.candidates(asset)) {
            std::error_code ignored;
            // The first candidate that is a regular file is taken, so the order of the locations
            // decides between several of the same name.
            if (std::filesystem::is_regular_file(candidate, ignored)) {
                file = candidate.string();
                break;
            }
        }
        if (file.empty()) return failure("\"" + asset + "\" is not in " + locations.describe(asset));
    }
    if (!file.empty()) {
        importFile(file);
        // The unthreaded recorder turns the error text into a failed reply; a threaded one answers
        // with the state, whatever that text says.
        if (!options.threaded) {
            std::string const message = error();
            if (!message.empty()) return failure(message);
        }
        return answer(state());
    }
    if (!options.chooseFile) return failure("this host has no file dialog: name the 'file' to import");
    // One dialog at a time: a request that comes while it is open gets the state and opens no
    // second one.
    if (!choosing) {
        // Set before the dialog opens, because the host may answer inside the call and the
        // callback clears the flag.
        choosing = true;
        revisionCount.fetch_add(1, std::memory_order_acq_rel);
        std::weak_ptr<bool> const living = alive;
        options.chooseFile([this, living](std::optional<std::filesystem::path> chosen) {
            // The dialog can outlast the recorder, so this check has to come before any use of
            // `this`.
            if (living.expired()) return;
            choosing = false;
            // A cancelled dialog gives no path: the flag is cleared and nothing is imported.
            if (chosen) importFile(*chosen);
            // Raised here as it was on opening, so a watcher of the count sees the dialog close
            // even when nothing was chosen.
            revisionCount.fetch_add(1, std::memory_order_acq_rel);
        });
    }
    return answer(state());
}

}  // namespace kv::record
