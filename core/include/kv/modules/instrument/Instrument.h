#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/assets/Asset.h"
#include "kv/assets/AssetKind.h"

/// Sampler instruments: ".kvinst" JSON files that name recorded notes lying beside them
/// and the key and velocity ranges each covers. Decoded on the asset manager's workers
/// into an immutable Instrument whose lookup table the sampler reads on the audio thread.
namespace kv::modules::instrument {

/// One playable zone: a recording mapped onto a key and velocity range.
struct Zone {
    std::uint32_t sample = 0;  ///< index into the instrument's samples
    std::int32_t root = 60, keyLow = 60, keyHigh = 60;
    std::int32_t velocityLow = 1, velocityHigh = 127;
    std::int32_t roundRobin = 1;  ///< 1..64
    float tune = 0.0f;            ///< semitones
    float gain = 1.0f;            ///< linear
    std::uint64_t start = 0, loopStart = 0,
                  loopEnd = 0;  ///< frames at the instrument's rate; no loop when equal
};

/// A run of zone indices in the instrument's run list.
struct ZoneSpan {
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
};

/// A decoded instrument: mono samples at one rate and the note × velocity table of the
/// zones that answer each cell, in round-robin order. Immutable once built; shared.
struct Instrument {
    std::string name, description, author, license;
    double sampleRate = 48000.0;
    std::vector<Zone> zones;
    /// One per distinct sample file, with 4 zero frames after its end so interpolation
    /// may read past it.
    std::vector<std::vector<float>> samples;
    std::vector<std::uint64_t> lengths;  ///< frames of each sample, without the 4 extra
    std::vector<std::uint32_t> runs;
    std::vector<ZoneSpan> table;  ///< 128 × 128, note × 128 + velocity

    /// Builds `runs` and `table` from `zones`. Control side.
    void index();
    /// The zones that answer a note and velocity; empty outside 0..127. Audio thread:
    /// one table read.
    ZoneSpan find(std::int32_t note, std::int32_t velocity) const noexcept;
    std::uint64_t sizeInBytes() const noexcept;
};

/// The asset that carries an instrument.
class InstrumentAsset final : public Asset {
public:
    explicit InstrumentAsset(std::shared_ptr<Instrument const> instrument) : held(std::move(instrument)) {}
    std::uint64_t sizeInBytes() const override { return held->sizeInBytes(); }
    std::shared_ptr<Instrument const> const& instrument() const noexcept { return held; }

private:
    std::shared_ptr<Instrument const> held;
};

/// The caps on what one instrument file may ask for, which bound its memory.
inline constexpr std::size_t maxZones = 4096;
inline constexpr std::size_t maxSamples = 2048;
inline constexpr std::uint64_t maxTotalFrames = 268435456;

/// A note name such as "E2", "C#4", "Bb-1": a letter, an optional "#" or "b", an
/// optional "-" and one digit; C4 is 60. Nothing when malformed or outside 0..127.
std::optional<std::int32_t> noteFromName(std::string_view name) noexcept;
/// The sharp name of a note: 40 gives "E2", 0 gives "C-1".
std::string noteName(std::int32_t note);

/// Reads an instrument file and its samples (through the context's reader), mixing each
/// to mono at the context's rate. A failure says what is wrong in a sentence.
Decoded decodeInstrument(std::span<std::byte const> bytes, DecodeContext const& context);
/// "Steel: 12 samples, E2–E5, 3 velocity layers, 2 round robins"; nothing when the file
/// does not read as an instrument.
std::optional<AssetSummary> summariseInstrument(std::span<std::byte const> bytes);
/// The asset kind "instrument" (".kvinst").
AssetKind instrumentKind();

}  // namespace kv::modules::instrument
