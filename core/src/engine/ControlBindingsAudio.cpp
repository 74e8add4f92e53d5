// The block-start control input on the audio thread: MIDI captured for learning and
// the activity display, and the host parameters that changed since the last block.
// Everything acts before the block's audio, so a move is heard from its first frame.

#include <cmath>

#include "kv/automation/Automation.h"
#include "kv/dsp/Decibels.h"
#include "kv/engine/ControlBindings.h"
#include "kv/engine/Engine.h"

namespace kv {

void ControlBindings::beginBlock(std::span<MidiEvent const> midi) noexcept {
    captureMidi(midi);
    midiMapper.apply(midi, hostParams);
    applyHostChanges();
}

void ControlBindings::captureMidi(std::span<MidiEvent const> midi) noexcept {
    if (midi.empty()) return;
    if (learning.load(std::memory_order_acquire))
        for (MidiEvent const& event : midi)
            if (!learnQueue.tryPush(event)) break;  // full: the rest is dropped, learning waits
    MidiEvent const& last = midi.back();
    lastMidi.store(std::uint32_t{last.size} << 24 | std::uint32_t{last.status} << 16 |
                       std::uint32_t{last.data1} << 8 | std::uint32_t{last.data2},
                   std::memory_order_relaxed);
    midiActivity.fetch_add(static_cast<std::uint32_t>(midi.size()), std::memory_order_relaxed);
}

void ControlBindings::applyHostChanges() noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    HostParameters::Map const* map = hostParams.takeMap();
    forEachBit(hostParams.takeApplied(), [&](std::size_t index) noexcept {
        float const v = hostParams.value(index);
        // In single precision, as the audio side has always computed the gain.
        auto const gainOf = [v](HostParameters::GainRange range) noexcept {
            float const db = v * static_cast<float>(range.widthDb) + static_cast<float>(range.lowDb);
            return static_cast<float>(dsp::dbToGain(static_cast<double>(db), -100.0));
        };
        if (index == HostParameters::inputGain) {
            if (EngineTrack* track = hostInputTrack.load(std::memory_order_acquire))
                track->inputGain.store(gainOf(HostParameters::gainRanges[HostParameters::inputGain]), relaxed);
        } else if (index == HostParameters::outputGain) {
            master.setHostGain(gainOf(HostParameters::gainRanges[HostParameters::outputGain]));
        } else if (index == HostParameters::bypass) {
            master.setBypass(v >= 0.5f);
        } else if (index >= HostParameters::firstMacro && index < HostParameters::firstSlot) {
            if (map == nullptr || std::isnan(v)) return;
            for (HostParameters::Map::MacroTarget const& target :
                 map->macros[index - HostParameters::firstMacro]) {
                float const shaped = automation::shape(v, target.min, target.max, target.curve);
                if (!std::isnan(shaped)) target.param->setNormalizedValue(shaped);
            }
        } else if (index >= HostParameters::firstSlot && index < HostParameters::count) {
            if (map == nullptr || std::isnan(v)) return;
            if (Param* param = map->slots[index - HostParameters::firstSlot]) param->setNormalizedValue(v);
        }
    });
}

}  // namespace kv
