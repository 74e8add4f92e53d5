// Setlist playback on the engine: opening, stepping through, saving and removing the
// playing setlist, program changes choosing its steps, and the next step's preloads.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/Engine.h"
#include "kv/preset/Library.h"
#include "kv/scenes/Scenes.h"

namespace kv {

namespace {

Error noSuchStep(std::size_t step) {
    return Error{"this setlist has no step " + std::to_string(step + 1)};
}

Error noSetlistPlaying() {
    return Error{"no setlist is playing"};
}

}  // namespace

std::optional<Error> Engine::openSetlist(std::string_view path, std::size_t step) {
    setlist::ReadResult read = setlist::readFile(assetManager.locations(), path);
    if (!read) return Error{std::move(read.error)};
    // Step 0 stands also for a setlist without steps: it opens with nothing to load.
    if (step != 0 && step >= read.setlist->steps.size()) return noSuchStep(step);
    playing = ActiveSetlist{std::string(path), std::move(*read.setlist), step, {}};
    ++setlistRevision;
    listenForPrograms();
    if (playing->setlist.steps.empty())
        stepPreloads.clear();
    else
        loadStep();
    return std::nullopt;
}

void Engine::loadStep() {
    if (!playing || playing->step >= playing->setlist.steps.size()) return;
    // A copy: loading edits the session, and the step must not change under it.
    setlist::Step const step = playing->setlist.steps[playing->step];
    playing->problem.clear();
    // The step's preset comes from a file of a pack or another user: it is only ever a
    // library path, and only the preset library's lookup turns it into a file.
    preset::LoadedFile file = preset::readFile(assetManager.locations(), step.preset);
    if (!file.document) {
        playing->problem = std::move(file.error);
    } else if (std::optional<Error> refused =
                   loadPreset(std::move(*file.document), 0, nullptr, step.preset)) {
        playing->problem = std::move(refused->message);
    }

    if (playing->problem.empty()) {
        Transaction edit{"Setlist step", {}, true};
        json const& tracks = jsonRead::array(document.root(), "tracks");
        if (!tracks.empty()) {
            if (std::optional<std::size_t> const active = scenes::activeOf(tracks[0])) {
                std::size_t const count =
                    jsonRead::array(jsonRead::object(tracks[0], "rig"), "scenes").size();
                std::size_t const target =
                    step.scene ? std::min(static_cast<std::size_t>(std::max(0, *step.scene)), count - 1) : 0;
                if (target != *active) edit.set("/tracks/0/scene", static_cast<std::uint64_t>(target));
            }
        }
        if (step.tempo) {
            json const* tempo = document.find("/transport/tempo");
            if (tempo == nullptr || *tempo != json(*step.tempo)) edit.set("/transport/tempo", *step.tempo);
        }
        // A refusal leaves the preset loaded, with the scene and tempo as they were.
        if (!edit.operations.empty()) (void)document.commit(edit);
    }
    preloadNext();
}

std::optional<Error> Engine::goToStep(std::size_t step) {
    if (!playing) return noSetlistPlaying();
    if (step >= playing->setlist.steps.size()) return noSuchStep(step);
    playing->step = step;
    ++setlistRevision;
    loadStep();
    return std::nullopt;
}

std::optional<Error> Engine::nextStep() {
    if (!playing) return noSetlistPlaying();
    if (playing->step + 1 < playing->setlist.steps.size()) return goToStep(playing->step + 1);
    return std::nullopt;
}

std::optional<Error> Engine::previousStep() {
    if (!playing) return noSetlistPlaying();
    if (playing->step > 0 && !playing->setlist.steps.empty()) return goToStep(playing->step - 1);
    return std::nullopt;
}

void Engine::closeSetlist() {
    if (!playing) return;
    playing.reset();
    stepPreloads.clear();
    ++setlistRevision;
    listenForPrograms();
}

setlist::SaveResult Engine::saveSetlist(setlist::Setlist const& saved, std::string_view replace) {
    setlist::SaveResult result = setlistLibrary.save(assetManager.locations(), saved, replace);
    if (!result.error.empty() || replace.empty() || !playing || playing->path != replace) return result;
    // The playing setlist was saved: it takes the new content and path, but what plays
    // (preset, scene, tempo) stays as it is, so the current step is not loaded again.
    playing->path = result.path;
    playing->setlist = saved;
    std::size_t const steps = playing->setlist.steps.size();
    playing->step = steps == 0 ? 0 : std::min(playing->step, steps - 1);
    ++setlistRevision;
    listenForPrograms();
    preloadNext();
    return result;
}

std::optional<Error> Engine::removeSetlist(std::string_view path) {
    if (std::optional<std::string> refused = setlistLibrary.remove(assetManager.locations(), path))
        return Error{std::move(*refused)};
    if (playing && playing->path == path) closeSetlist();
    return std::nullopt;
}

void Engine::stepByProgram() {
    // Exchanged, so a program the audio thread noted is acted on at most once.
    std::int32_t const program = bindings.midiMapping().takeProgram();
    if (program < 0 || !playing || !playing->setlist.programChange) return;
    if (static_cast<std::size_t>(program) >= playing->setlist.steps.size()) return;
    (void)goToStep(static_cast<std::size_t>(program));
}

void Engine::listenForPrograms() {
    bindings.midiMapping().listen(playing && playing->setlist.programChange);
}

void Engine::preloadNext() {
    std::vector<std::shared_ptr<AssetLoad>> loads;
    if (playing && prepared && playing->step + 1 < playing->setlist.steps.size())
        preloadPreset(playing->setlist.steps[playing->step + 1].preset, loads);
    stepPreloads = std::move(loads);  // releases the loads kept before
}

}  // namespace kv
