#include "kv/modules/amp/RestingStages.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace kv::modules::amp {

namespace {

/// A host switching rates now and then, and the offline renderers at their own rate,
/// stay within this; each entry holds a few megabytes of tables.
constexpr std::size_t keptRates = 3;

RestingStages prepareAll(double oversampledRate) {
    dsp::TriodeLoadLine const& line = dsp::standardPreampLine();
    RestingStages all{};
    // Stages with the same parts share one prepared stage and so its tables.
    for (std::size_t v = 0; v < voicings.size(); ++v)
        for (std::size_t i = 0; i < voicings[v].stageCount && i < maxStages; ++i) {
            dsp::TriodeStage& stage = all[v][i];
            dsp::TriodeStageParts const& parts = voicings[v].stages[i].parts;
            for (std::size_t w = 0; w <= v && !stage.isPrepared(); ++w)
                for (std::size_t j = 0; j < (w < v ? maxStages : i) && !stage.isPrepared(); ++j)
                    if (all[w][j].isPrepared() && voicings[w].stages[j].parts == parts) stage = all[w][j];
            if (!stage.isPrepared()) stage.prepare(oversampledRate, parts, line);
        }
    return all;
}

}  // namespace

std::shared_ptr<RestingStages const> restingStagesAt(double oversampledRate) {
    static std::mutex mutex;
    // Most recently used last.
    static std::vector<std::pair<double, std::shared_ptr<RestingStages const>>> kept;
    std::lock_guard const lock(mutex);
    auto const found =
        std::find_if(kept.begin(), kept.end(), [&](auto const& entry) { return entry.first == oversampledRate; });
    if (found != kept.end()) {
        std::rotate(found, found + 1, kept.end());
        return kept.back().second;
    }
    // Built under the lock, so that two instances prepared at once build it only once.
    auto made = std::make_shared<RestingStages const>(prepareAll(oversampledRate));
    if (kept.size() >= keptRates) kept.erase(kept.begin());
    kept.emplace_back(oversampledRate, made);
    return made;
}

}  // namespace kv::modules::amp
