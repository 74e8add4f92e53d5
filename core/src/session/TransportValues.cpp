/*
 * Reads the session's "transport" object into plain values for tempo, time signature, metronome,
 * drums and trainer. Each number gets a default when absent and is clamped to its range, so a
 * caller gets usable values without handling errors. The trainer's mode is read before its range,
 * because it decides which section and limits apply.
 */
#include "kv/session/TransportValues.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "SectionReader.h"

namespace kv::session {

namespace {

using detail::SectionReader;

// Clamps in 64 bits before narrowing, so the bounds must fit in 32 bits. A "subdivision" of 9
// becomes 4, and an absent one becomes 1.
std::int32_t clampInt(std::optional<std::int64_t> value, std::int64_t fallback, std::int64_t low,
                      std::int64_t high) {
    return static_cast<std::int32_t>(std::clamp(value.value_or(fallback), low, high));
}

/// A player's "volume": dB clamped to -60..0, -12 when absent.
float playerVolumeDb(SectionReader const& player) {
    return std::clamp(player.number("volume").value_or(-12.0f), -60.0f, 0.0f);
}

// The order fixes which element of levelsDb each group fills, "kick" being 0, so reordering would
// swap levels.
constexpr std::string_view drumGroupIds[] = {"kick", "snare", "hats", "toms", "cymbals"};

}  // namespace

TransportValues readTransport(json const& session) {
    SectionReader const transport{jsonRead::object(session, "transport")};
    TransportValues values;

    values.tempo = std::clamp(transport.number("tempo").value_or(120.0f), 20.0f, 300.0f);
    // The full 64-bit bounds ask only for whole numbers. Unless both entries pass, numerator and
    // denominator keep the values they had on construction.
    if (json const* signature = jsonRead::find(transport.object, "timeSignature");
        signature != nullptr && signature->is_array() && signature->size() == 2 &&
        jsonRead::isWholeIn((*signature)[0], INT64_MIN, INT64_MAX) &&
        jsonRead::isWholeIn((*signature)[1], INT64_MIN, INT64_MAX)) {
        values.numerator =
            static_cast<std::int32_t>(std::clamp<std::int64_t>((*signature)[0].get<std::int64_t>(), 1, 16));
        std::int64_t const below = (*signature)[1].get<std::int64_t>();
        // An unlisted denominator becomes 4 instead of the nearest one: [7, 8] stays 7/8, while
        // [20, 6] becomes 16/4.
        values.denominator = below == 1 || below == 2 || below == 4 || below == 8 || below == 16
                                 ? static_cast<std::int32_t>(below)
                                 : 4;
    }

    SectionReader const metronome = transport.section("metronome");
    values.metronome.on = metronome.flag("on", false);
    values.metronome.volumeDb = playerVolumeDb(metronome);
    values.metronome.subdivision = clampInt(metronome.integer("subdivision"), 1, 1, 4);
    values.metronome.accent = metronome.flag("accent", true);
    values.metronome.countInBars = clampInt(metronome.integer("countIn"), 0, 0, 4);

    SectionReader const drums = transport.section("drums");
    values.drums.on = drums.flag("on", false);
    values.drums.volumeDb = playerVolumeDb(drums);
    values.drums.fill = clampInt(drums.integer("fill"), 4, 0, 16);
    values.drums.kit = drums.text("kit");
    SectionReader const levels = drums.section("levels");
    for (std::size_t i = 0; i < std::size(drumGroupIds); ++i)
        values.drums.levelsDb[i] = std::clamp(levels.number(drumGroupIds[i]).value_or(0.0f), -60.0f, 6.0f);
    values.drums.pattern = drums.text("pattern");

    SectionReader const trainer = transport.section("trainer");
    TransportValues::Trainer& settings = values.trainer;
    // Picks the "speed" section with limits 50 to 150, or "tempo" with 20 to 300. Any "drive"
    // other than "backing" means tempo.
    settings.speedMode = trainer.text("drive") == "backing";
    settings.on = trainer.flag("on", false);
    SectionReader const range = trainer.section(settings.speedMode ? "speed" : "tempo");
    float const low = settings.speedMode ? 50.0f : 20.0f;
    float const high = settings.speedMode ? 150.0f : 300.0f;
    // Start and target are clamped separately, so start may lie above target. A start of 10
    // becomes 50 in speed mode and 20 in tempo mode.
    settings.start = std::clamp(range.number("start").value_or(settings.speedMode ? 70.0f : 80.0f), low, high);
    settings.target =
        std::clamp(range.number("target").value_or(settings.speedMode ? 100.0f : 120.0f), low, high);
    // Just the lower limit depends on the mode: a step of 0.25 becomes 1 for speed and 0.5 for
    // tempo.
    settings.step = std::clamp(range.number("step").value_or(5.0f), settings.speedMode ? 1.0f : 0.5f, 50.0f);
    settings.every = clampInt(trainer.integer("every"), 4, 1, 64);
    settings.climb = trainer.text("after") == "climb";
    settings.back = clampInt(trainer.integer("back"), 2, 1, 16);
    return values;
}

}  // namespace kv::session
