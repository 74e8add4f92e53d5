// The drum pattern's road to the audio thread: the session names a groove file, the
// asset manager loads it on the worker pool, the main thread copies the loaded groove
// and offers the copy through the one-slot hand-off, which the audio thread picks up at
// the start of each block.

#include <memory>

#include "kv/drums/DrumPatternAsset.h"
#include "kv/engine/Engine.h"

namespace kv {

void Engine::syncDrums() {
    drumHandoff.collect();

    bool const unchanged = drumPatternLoad ? drumPatternLoad->ref.path == practiceSettings.drumPattern()
                                           : practiceSettings.drumPattern().empty();
    if (unchanged) {
        if (drumPatternSent) return;
    } else {
        // A path changed before its load settled simply replaces the load, so only the
        // newest path's pattern is ever offered.
        if (practiceSettings.drumPattern().empty())
            drumPatternLoad.reset();
        else
            drumPatternLoad =
                assetManager.load(AssetRef{"drums", practiceSettings.drumPattern(), {}}, spec.sampleRate);
        drumPatternSent = false;
    }

    // Until the load settles the audio thread keeps playing the pattern it has.
    if (drumPatternLoad && drumPatternLoad->state() == AssetStatus::loading) return;

    // A missing or broken file silences the pattern: none is offered.
    std::unique_ptr<drums::DrumPattern> pattern;
    if (drumPatternLoad && drumPatternLoad->state() == AssetStatus::ready)
        if (auto const* loaded = dynamic_cast<drums::DrumPatternAsset const*>(drumPatternLoad->asset.get()))
            pattern = std::make_unique<drums::DrumPattern>(loaded->pattern);
    drumHandoff.offer(0, std::move(pattern));
    drumPatternSent = true;
}

}  // namespace kv
