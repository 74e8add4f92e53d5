#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/AudioBlock.h"
#include "kv/drums/DrumPattern.h"
#include "kv/dsp/Svf.h"

namespace kv::drums {

/// One of the synthesised kits, in kit-number order.
struct KitInfo {
    std::string_view id;
    std::string_view name;
    std::string_view description;
};

inline constexpr std::array<KitInfo, 3> kits{{
    {"tight", "Tight", "Short, dry and punchy: every hit stands apart."},
    {"room", "Room", "Longer tails and lower drums, as if played in a live room."},
    {"warm", "Warm", "Darker and softer: dull heads, low tuning, mellow cymbals."},
}};

/// A mixer group of lanes, in group order; the session's drum levels are keyed by the ids.
struct DrumGroupInfo {
    std::string_view id;
    std::string_view name;
};

inline constexpr std::size_t drumGroupCount = 5;

inline constexpr std::array<DrumGroupInfo, drumGroupCount> drumGroups{{
    {"kick", "Kick"},
    {"snare", "Snare"},
    {"hats", "Hats"},
    {"toms", "Toms"},
    {"cymbals", "Cymbals"},
}};

/// The group of each lane, in lane order: kick; snare, rim, clap; hat, open hat; ride,
/// crash to cymbals; the three toms.
inline constexpr std::array<std::uint8_t, drumCount> drumGroupOf{0, 1, 1, 1, 2, 2, 4, 4, 3, 3, 3};

/// The kit number for a kit id: "room" 1, "warm" 2, any other text (also "tight") 0.
/// The one place that turns the session's kit names into numbers.
constexpr std::uint64_t kitIndex(std::string_view id) noexcept {
    if (id == kits[1].id) return 1;
    if (id == kits[2].id) return 2;
    return 0;
}

/// The drum machine's sound source: eleven drums synthesised from recipes (sines with a
/// pitch sweep, filtered noise in optional bursts, six square waves for metal), two
/// voices per drum, in one of three kits. It uses no samples and allocates nothing.
/// Audio thread only (prepare too, while the audio is stopped); owned by the drum player.
class DrumKit {
public:
    /// One drum's sound. A level of 0 switches its part off; times are time constants.
    struct Recipe {
        float toneLevel;
        double startHz, endHz, sweepSeconds;  ///< exponential glide of the main tone
        float overtoneLevel;
        double overtoneHz;  ///< a second, fixed sine
        double toneDecay;   ///< seconds, both sines
        float noiseLevel;
        double noiseDecay;  ///< seconds
        float metalLevel;
        double metalScale;         ///< multiplies the six square-wave frequencies
        double metalDecay;         ///< seconds
        std::int32_t filterShape;  ///< a dsp::SvfShape (low-, high- or band-pass) for noise and metal
        double cutoff;             ///< Hz
        double q;
        std::int32_t bursts;  ///< the noise sounds this many times in all (claps)...
        double burstGap;      ///< ...this many seconds apart
        float pan;            ///< -1 left .. +1 right
    };

    /// One sounding drum.
    struct Voice {
        Recipe const* recipe = nullptr;  ///< into the constant tables
        bool active = false;
        float gain = 0.0f;  ///< the velocity, then falling while releasing
        float releaseFactor = 0.99f;
        bool releasing = false;
        double phase1 = 0.0, phase2 = 0.0;  ///< cycles 0..1
        double sweep = 1.0;                 ///< 1 falling to 0
        float toneEnv = 1.0f, noiseEnv = 1.0f, metalEnv = 1.0f;
        std::array<double, 6> squarePhases{};
        std::int32_t burstsLeft = 0;
        std::int32_t burstCountdown = 0;
        dsp::Svf filter;
        std::uint32_t noiseState = 1;
        double sweepFactor = 0.0;
        float toneDecayFactor = 0.0f, noiseDecayFactor = 0.0f, metalDecayFactor = 0.0f,
              burstDecayFactor = 0.0f;
    };

    /// A kit's recipes in lane order; `kit` 3 or more reads as 0.
    static std::array<Recipe, drumCount> const& recipes(std::uint64_t kit) noexcept;

    /// Sizes the time constants for `rate` (Hz, above 0) and silences everything.
    void prepare(double rate) noexcept;
    /// Silences every voice and forgets the hit counts.
    void reset() noexcept;
    /// The recipes for the following hits; 3 or more selects 0. Sounding voices keep theirs.
    void setKit(std::uint64_t kit) noexcept { current = kit < kits.size() ? kit : 0; }
    std::uint64_t kit() const noexcept { return current; }
    bool sounding() const noexcept;

    /// Starts a drum with a velocity (clamped to 1); a lane outside the eleven or a
    /// velocity of 0 or less (or NaN) is ignored.
    void hit(Drum drum, float velocity) noexcept;
    /// Adds every sounding voice into frames [from, to) of `block` (cut to the block),
    /// at `volume` (linear) times its group's gain in `levels` (linear).
    void render(AudioBlock block, std::uint64_t from, std::uint64_t to, float volume,
                std::array<float, drumGroupCount> const& levels) noexcept;

    // Read access, for display and tests.
    Voice const& voice(Drum drum, std::size_t index) const noexcept {
        return voices[static_cast<std::size_t>(drum)][index & 1];
    }
    /// Hits of a drum since the last reset; each hit's noise seed derives from it.
    std::uint32_t hitCount(Drum drum) const noexcept { return hits[static_cast<std::size_t>(drum)]; }

private:
    void start(Voice& voice, Recipe const& recipe, float velocity, std::uint32_t seed) noexcept;
    float next(Voice& voice) noexcept;
    float factorOf(double seconds) const noexcept;

    double rate = 48000.0;
    std::uint64_t current = 0;
    float releaseFactor = 0.99f;
    float chokeFactor = 0.99f;
    std::array<std::array<Voice, 2>, drumCount> voices{};
    std::array<std::uint8_t, drumCount> lastVoice{};
    std::array<std::uint32_t, drumCount> hits{};
};

}  // namespace kv::drums
