/*
 * Plans a grid of notes, roots by picking strength, then renders each to a mono 16-bit WAV and
 * describes the same list as JSON zones. The list from steelStringNotes drives both halves, so the
 * path in a zone is the path its sample was written to. The instrument file comes last, and a
 * failure on the way returns before it is written.
 */
#include "SteelStringInstrument.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "GeneratedContent.h"
#include "kv/assets/Wav.h"
#include "kv/render/TestRiff.h"

namespace kv::content {

namespace {

// Goes to both the renderer and the WAV writer; if the two rates differed, the samples would play
// at the wrong pitch.
constexpr double instrumentRate = 48000.0;
constexpr std::int32_t lowestRoot = 40;   // E2, the open low string
constexpr std::int32_t highestRoot = 88;  // E6, the top fret of the high string
// The span of 48 semitones divides by 3, so the last root lands exactly on highestRoot: 17 roots,
// 51 notes with the three layers.
constexpr std::int32_t rootStep = 3;

struct Layer {
    char const* name;
    std::int32_t velocityLow, velocityHigh;
    float brightness;
    float peak;
};

// Soft, medium and hard picking: harder is brighter and louder, as on a real string.
constexpr std::array<Layer, 3> layers{{
    {"soft", 1, 60, 0.25f, 0.25f},
    {"medium", 61, 100, 0.5f, 0.35f},
    {"hard", 101, 127, 0.8f, 0.5f},
}};

// Root 40 gives 40 % 12 = 4, "E", and octave 40 / 12 - 1 = 2, so its soft layer is
// "samples/E2-soft.wav".
std::string noteFileName(std::int32_t root, char const* layer) {
    static constexpr std::array<char const*, 12> names{"C",  "Cs", "D",  "Ds", "E",  "F",
                                                       "Fs", "G",  "Gs", "A",  "As", "B"};
    return "samples/" + std::string(names[static_cast<std::size_t>(root % 12)]) +
           std::to_string(root / 12 - 1) + "-" + layer + ".wav";
}

}  // namespace

std::vector<SampledNote> steelStringNotes() {
    std::vector<SampledNote> notes;
    for (std::int32_t root = lowestRoot; root <= highestRoot; root += rootStep) {
        // Each root covers the semitone either side; the ends cover the range beyond, a
        // little transposed, so every note a host sends sounds.
        std::int32_t const low = root == lowestRoot ? 0 : root - 1;
        // With a step of 3 the test is root + 1 >= 88: root 85 stops at key 86, and root 88 takes
        // 87 to 127. The one-semitone reach either side leaves no gap or overlap only at this
        // step; change rootStep and both bounds must change too.
        std::int32_t const high = root + rootStep - 2 >= highestRoot ? 127 : root + 1;
        for (Layer const& layer : layers)
            notes.push_back({root, low, high, layer.velocityLow, layer.velocityHigh, layer.brightness,
                             layer.peak, noteFileName(root, layer.name)});
    }
    return notes;
}

json steelStringInstrumentJson(std::vector<SampledNote> const& notes) {
    json zones = json::array();
    for (SampledNote const& note : notes)
        zones.push_back({{"sample", note.file},
                         {"root", note.root},
                         {"keys", json::array({note.keyLow, note.keyHigh})},
                         {"velocities", json::array({note.velocityLow, note.velocityHigh})}});
    return json{{"format", "korvel-instrument"},
                {"version", 1},
                {"name", "Steel String DI"},
                {"description",
                 "A steel-string guitar straight into the desk: every third semitone from E2 to E6, "
                 "picked soft, medium and hard."},
                {"author", "Korvel"},
                {"license", "Made by Korvel's own string model; free to use in your music."},
                {"zones", zones}};
}

// The length falls by 0.05 s a semitone, from 3 s at root 40 to the 1.2 s floor at root 76 and
// above.
std::vector<float> renderSampledNote(SampledNote const& note, double sampleRate) {
    render::DiNote di;
    di.note = note.root;
    di.brightness = note.brightness;
    // Softer notes are picked further along the string: 0.165 for the soft layer, 0.132 for the
    // hard one.
    di.pickPosition = 0.12 + 0.06 * (1.0 - note.brightness);
    di.pickupPosition = 0.09;
    // The root as seed keeps each run's output the same, and the three layers of a root share it.
    di.seed = note.root;
    di.sampleRate = sampleRate;
    // Low strings ring longer; the sampler's release ends a held note anyway.
    di.seconds = std::clamp(3.0 - 0.05 * (note.root - lowestRoot), 1.2, 3.0);
    std::vector<float> samples = render::renderDiNote(di);
    for (float& sample : samples) sample *= note.peak;
    return samples;
}

bool writeSteelStringInstrument(std::filesystem::path const& folder, std::string& error) {
    std::vector<SampledNote> const notes = steelStringNotes();
    std::error_code made;
    std::filesystem::create_directories(folder / "samples", made);
    if (made) {
        error = "cannot make " + (folder / "samples").string() + ": " + made.message();
        return false;
    }
    for (SampledNote const& note : notes) {
        std::vector<float> samples = renderSampledNote(note, instrumentRate);
        float* channel = samples.data();
        ConstAudioBlock const audio{&channel, 1, 0, samples.size()};
        if (!writeWav(folder / note.file, audio, instrumentRate, WavEncoding::Pcm16, error)) return false;
    }
    return writeJsonFile(folder / "steel-string-di.kvinst", steelStringInstrumentJson(notes), error);
}

}  // namespace kv::content
