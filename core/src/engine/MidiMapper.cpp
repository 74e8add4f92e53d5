/*
 * Matches incoming MIDI events against a map of sources and targets and carries out what they ask
 * for. Parameters and macros are changed straight away in `apply`. Scenes, presets, setlists and
 * commands without a parameter only leave a bit at the mapping's position, which another caller
 * collects with `takePressHits`. `takeParamHits` likewise reports which mappings moved a
 * parameter. Held flags kept between blocks turn a stream of values into single presses and
 * releases.
 */
#include "kv/engine/MidiMapper.h"

#include <algorithm>
#include <cmath>

#include "kv/engine/HostParameters.h"
#include "kv/module/Param.h"

namespace kv {

namespace {

void raise(std::array<std::atomic<std::uint64_t>, 2>& bits, std::uint64_t position) noexcept {
    // Positions from `maxPositions` up are dropped, as shifting the index further would run past
    // the two words.
    if (position < MidiMapper::maxPositions)
        bits[position / 64].fetch_or(std::uint64_t{1} << (position % 64));
}

/// What an event gives a mapping's source, or nothing when it does not match.
std::optional<mappings::Input> inputFor(mappings::Source const& source, MidiEvent const& event) noexcept {
    // A source channel of 0 matches events on every channel.
    if (source.channel != 0 && event.channelNumber() != source.channel) return std::nullopt;
    // The high four bits are the message kind; the low four carry the channel, which is already
    // checked above.
    std::uint8_t const kind = event.status & 0xF0;
    if (event.status < 0x80 || !event.hasValidData() || event.data1 != source.number) return std::nullopt;
    switch (source.type) {
        case mappings::SourceType::cc:
            if (event.size == 3 && kind == 0xB0)
                return mappings::Input{.value = event.data2, .controller = true};
            break;
        case mappings::SourceType::note:
            // A note-on with velocity 0 counts as a release, as MIDI defines it. Other velocities
            // all give 127, so a soft note still passes the press threshold of 64.
            if (event.size == 3 && kind == 0x90) return mappings::Input{.value = event.data2 > 0 ? 127 : 0};
            if (event.size == 3 && kind == 0x80) return mappings::Input{.value = 0};
            break;
        case mappings::SourceType::program:
            // A program change has no release, so it is marked as one and bypasses the held flags
            // later.
            if (event.size == 2 && kind == 0xC0) return mappings::Input{.value = 127, .program = true};
            break;
    }
    return std::nullopt;
}

/// A button press as the audio thread makes it: up and down again, each step skipped
/// while the parameter is fixed (setValue ignores writes then).
void press(Param& param) noexcept {
    param.setValue(1.0f);
    param.setValue(0.0f);
}

}  // namespace

std::array<std::uint64_t, 2> MidiMapper::takeParamHits() noexcept {
    // Exchanging with zero reads and clears in one step, so a bit raised meanwhile is kept for the
    // next call.
    return {paramHits[0].exchange(0), paramHits[1].exchange(0)};
}

std::array<std::uint64_t, 2> MidiMapper::takePressHits() noexcept {
    return {pressHits[0].exchange(0), pressHits[1].exchange(0)};
}

void MidiMapper::apply(std::span<MidiEvent const> events, HostParameters& host) noexcept {
    bool changed = false;
    Map const* map = handover.take(&changed);
    // The flags belong to positions in the old map. Kept, they could swallow the first press of a
    // new mapping or give it a false release.
    if (changed) held.fill(0);

    // Done before the check for an empty map, so listening for a program works without mappings.
    // Channels are not told apart, and the last program change of the block remains.
    if (listening.load(std::memory_order_relaxed))
        for (MidiEvent const& event : events)
            if (event.size == 2 && event.status >= 0xC0 && event.status <= 0xCF && event.hasValidData())
                program.store(event.data1);

    if (map == nullptr || map->entries.empty()) return;
    for (MidiEvent const& event : events) {
        for (Map::Entry const& entry : map->entries) {
            std::optional<mappings::Input> const input = inputFor(entry.source, event);
            if (!input) continue;
            // The remainder keeps the index inside the array whatever position the entry carries.
            std::uint8_t& isHeld = held[entry.position % maxPositions];
            bool pressed = false;
            bool released = false;
            if (input->program) {
                pressed = true;
            } else {
                bool const high = input->value >= 64;
                // Only crossings count: controller values 10, 80, 100, 20 give a press at 80,
                // nothing at 100 and a release at 20.
                pressed = high && isHeld == 0;
                released = !high && isHeld != 0;
                isHeld = high ? 1 : 0;
            }
            switch (entry.type) {
                case mappings::TargetType::param: {
                    if (entry.param == nullptr) break;
                    float const current = entry.param->normalizedValue();
                    // A NaN reading is replaced by 0 so that the response is worked out from a
                    // usable number.
                    if (std::optional<float> const next = mappings::respond(
                            entry.shape, *input, pressed, released, std::isnan(current) ? 0.0f : current)) {
                        entry.param->setNormalizedValue(*next);
                        // Raised only when a new value was set, so an event that asks for no
                        // change reports no hit.
                        raise(paramHits, entry.position);
                    }
                    break;
                }
                case mappings::TargetType::macro: {
                    std::size_t const slot = HostParameters::firstMacro + entry.macro;
                    // Macros lie in the host's table from `firstMacro` on; a number beyond its end
                    // is ignored.
                    if (slot >= HostParameters::count) break;
                    if (std::optional<float> const next =
                            mappings::respond(entry.shape, *input, pressed, released, host.value(slot)))
                        host.write(slot, *next);
                    break;
                }
                case mappings::TargetType::command:
                    if (!pressed) break;
                    // A command with a parameter is pressed here at once; one without is left for
                    // the caller of `takePressHits`.
                    if (entry.param != nullptr)
                        press(*entry.param);
                    else
                        raise(pressHits, entry.position);
                    break;
                case mappings::TargetType::scene:
                case mappings::TargetType::preset:
                case mappings::TargetType::setlist:
                    if (pressed) raise(pressHits, entry.position);
                    break;
            }
        }
    }
}

}  // namespace kv
