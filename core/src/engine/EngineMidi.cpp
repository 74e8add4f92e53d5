// The engine's side of the MIDI write-back at its tick: the mapped presses the bindings
// collected act in the order they came (a setlist step or a preset load through the
// engine's own operations, a scene change or a command through the bindings), then the
// moved parameters become one edit.

#include <optional>
#include <string>
#include <utility>

#include "kv/engine/Engine.h"
#include "kv/mappings/Mappings.h"
#include "kv/preset/Library.h"
#include "kv/preset/LibraryPath.h"

namespace kv {

void Engine::writeBackMidi() {
    ControlBindings::MidiHits const hits = bindings.takeMidiHits();
    for (mappings::Mapping const& press : hits.presses) actOnPress(press);
    bindings.writeBackParams(hits.moved);
}

void Engine::actOnPress(mappings::Mapping const& press) {
    using mappings::TargetType;
    switch (press.type) {
        case TargetType::setlist:
            // Only while a setlist plays; no wrap-around; errors are dropped.
            if (!playing) return;
            if (press.step == mappings::previousStep)
                (void)previousStep();
            else if (press.step == mappings::nextStep)
                (void)nextStep();
            else if (press.step >= 0 && static_cast<std::size_t>(press.step) < playing->setlist.steps.size())
                (void)goToStep(static_cast<std::size_t>(press.step));
            return;
        case TargetType::command:
            if (!bindings.runCommand(press.command) && commandHook) commandHook(press.command);
            return;
        case TargetType::scene:
            bindings.switchScene(press);
            return;
        case TargetType::preset: {
            std::optional<std::size_t> const track = ControlBindings::pressedTrack(document.root(), press);
            if (!track) return;
            // The path comes from the session, which shared sessions and bundles carry: it
            // may only name a file inside the preset libraries.
            if (!preset::libraryFile(assetManager.locations(), press.path)) {
                log(diag::Level::warning, "engine",
                    "a MIDI mapping names the preset '" + press.path + "', which is not in the preset libraries");
                return;
            }
            preset::LoadedFile loaded = preset::readFile(assetManager.locations(), press.path);
            if (loaded.document) (void)loadPreset(std::move(*loaded.document), *track, nullptr, press.path);
            return;
        }
        default:
            return;
    }
}

}  // namespace kv
