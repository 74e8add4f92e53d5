// The main job's sound check: renders the built-in test riff through a rig of built-in
// modules (overdrive, tube amp, cabinet with an impulse response made here) to a WAV file,
// and prints its loudness and the render speed. Given the benchmark results as JSON, it
// also prints their headline figures in a few lines. With --tour it plays the full-range DI
// the factory library is levelled with through every factory preset of a content folder
// instead, a WAV file each, and prints how loud and how bright each one plays.
//
//   kv_riff <output.wav> [benchmarks.json ...]
//   kv_riff --tour <content folder> <output folder>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <string_view>

#include "../ToolUsage.h"
#include "kv/assets/AssetLocations.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/loudness/IntegratedLoudness.h"
#include "kv/loudness/Loudness.h"
#include "kv/render/OfflineRender.h"
#include "kv/render/PresetSound.h"
#include "kv/render/RiffPlayback.h"
#include "kv/render/TestRiff.h"
#include "kv/assets/Wav.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/rt/Clock.h"
#include "kv/session/Session.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// The single sample rate of the tool: the impulse response, the riff, the renders, the WAV headers
// and the loudness readings all take it from here, so frame counts turn into seconds the same way
// everywhere.
constexpr double rate = 48000.0;
// Relative to the content folder. main() writes the response to this path and demoRig() names the
// same string as the cabinet's asset, so the two have to stay equal for the rig to find its file.
constexpr char const* cabPath = "irs/korvel-demo-cab.wav";

/// A speaker-cabinet-like impulse response: 150 ms of decaying noise, band-limited to
/// roughly 90 Hz–5 kHz with a presence bump, so the amp is heard through a "speaker".
kv::AudioBuffer demoCabinet() {
    // 0.15 s at 48 kHz is 7200 frames.
    std::size_t const frames = static_cast<std::size_t>(0.15 * rate);
    kv::AudioBuffer ir(1, frames);
    // The fixed seed gives the same noise on every run with the same standard library, so loudness
    // figures from different runs can be compared.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    double low = 0.0, low2 = 0.0, high = 0.0, previous = 0.0;
    // One-pole coefficients, exp(-2 pi f / rate): about 0.520 for the 5 kHz low-pass and 0.988 for
    // the 90 Hz high-pass. The closer to 1, the longer the filter remembers.
    double const lowPole = std::exp(-2.0 * std::numbers::pi * 5000.0 / rate);
    double const highPole = std::exp(-2.0 * std::numbers::pi * 90.0 / rate);
    for (std::size_t i = 0; i < frames; ++i) {
        double const t = static_cast<double>(i) / rate;
        // The noise falls by a factor of e every 12 ms. At the end of the 150 ms it is down by
        // exp(-12.5), more than 100 dB, so cutting the response off there makes no audible click.
        double x = noise(random) * std::exp(-t / 0.012);
        // Two equal low-pass stages in series give a steeper slope than one. The input and
        // feedback weights of each add up to 1, which keeps its gain at low frequencies at one.
        low = (1.0 - lowPole) * x + lowPole * low;
        low2 = (1.0 - lowPole) * low + lowPole * low2;
        // The high-pass works on the change in low2 since the last frame, so previous may be
        // updated only after this line. With a constant input the difference is zero and the
        // output dies away, which removes any offset.
        high = highPole * (high + low2 - previous);
        previous = low2;
        // The presence bump is a 2.5 kHz ring that dies within a few milliseconds. It is added
        // after the filters, so they do not shape it, and its two factors limit it to 0.3 * 0.05 =
        // 0.015.
        double const bump = 0.3 * std::sin(2.0 * std::numbers::pi * 2500.0 * t) * std::exp(-t / 0.004);
        ir.channel(0)[i] = static_cast<float>(high + bump * 0.05);
    }
    return ir;
}

/// What a render of the riff costs in CPU seconds: the processing of its blocks, and apart
/// from it the engine's preparation for the block size that every render starts with. A rig
/// playing live prepares once and then processes block after block, so the speed counts the
/// processing. Best of three.
struct RenderTiming {
    double processing = 0.0;
    double preparing = 0.0;
};

RenderTiming timeRender(kv::Engine& engine, kv::ConstAudioBlock dry, std::uint64_t blockFrames) {
    // The huge starting values make the first round replace both. Each minimum is kept on its own,
    // so the two figures may come from different rounds.
    RenderTiming best{1e300, 1e300};
    for (int round = 0; round < 3; ++round) {
        double processing = 0.0;
        // CPU time of the process rather than wall time, so waiting for other programs does not
        // count against the render.
        double const start = kv::rt::processCpuSeconds();
        kv::render::renderOffline(engine, dry, rate,
                                  {.blockFrames = blockFrames, .tailSeconds = 1.0, .processingSeconds = &processing});
        best.processing = std::min(best.processing, processing);
        // Preparation is what remains of the whole call once the block processing reported by
        // renderOffline is taken off, so any other work inside that call is counted here too.
        best.preparing = std::min(best.preparing, kv::rt::processCpuSeconds() - start - processing);
    }
    return best;
}

// The rig as JSON, used twice by main(): in the session that the engine loads and again for the
// rig loudness. The connections refer to nodes by id, so renaming a node means changing both
// lists.
kv::json demoRig() {
    using kv::json;
    // The JSON library turns a braced list into an object when every element is a pair starting
    // with a string, and into an array otherwise. The extra braces around the nodes and the
    // connections therefore matter: they make arrays of objects.
    return json{
        {"nodes",
         {{{"id", "drive"}, {"module", "core.drive.overdrive"}, {"params", {{"drive", 4.0}, {"level", 5.0}}}},
          {{"id", "amp"}, {"module", "core.amp.tube"}, {"params", {{"gain", 5.0}}}},
          {{"id", "cab"}, {"module", "core.cab.cabinet"}, {"assets", {{"a", cabPath}}}}}},
        {"connections",
         {{{"from", "input"}, {"to", "drive"}},
          {{"from", "drive"}, {"to", "amp"}},
          {{"from", "amp"}, {"to", "cab"}},
          {{"from", "cab"}, {"to", "output"}}}}};
}

/// The headline figures of Google Benchmark JSON files: the first benchmark whose name
/// matches each pattern, with its "x realtime" counter (the FFT's with its time against
/// FFTW's). A headline that did not run (a filtered run) says so.
void printHeadlines(std::span<char* const> files) {
    // Entries from all the files are gathered in one array, so a headline may be found in any of
    // them.
    kv::json results = {{"benchmarks", kv::json::array()}};
    for (std::filesystem::path const file : files) {
        std::ifstream in(file);
        // With exceptions turned off, a file that is missing or malformed parses to a discarded
        // value, which is not an object. It is then reported and skipped, and the other files
        // still count.
        kv::json const part = kv::json::parse(in, nullptr, false);
        if (!part.is_object() || !part.contains("benchmarks") || !part["benchmarks"].is_array()) {
            std::printf("(no benchmark results in %s)\n", file.string().c_str());
            continue;
        }
        for (kv::json const& entry : part["benchmarks"]) results["benchmarks"].push_back(entry);
    }
    // With one file the heading names it; with several it names the folder of the first. files[0]
    // needs at least one entry, which main() ensures by calling only when argc is 3 or more.
    std::filesystem::path const file =
        files.size() == 1 ? std::filesystem::path(files[0]) : std::filesystem::path(files[0]).parent_path();
    // The patterns follow the registered benchmark names with their arguments appended.
    // "^Drive/Overdrive/64/0$", for example, finds the case registered as Drive/Overdrive with 64
    // frames and signal 0, the chord. Renaming a benchmark or reordering its arguments turns its
    // headline into "not run".
    struct Headline {
        char const* label;
        char const* pattern;
    } const headlines[] = {
        {"Neural capture, standard WaveNet, 64-frame blocks", "^Nam/WavenetStandard/block:64/kernels:0"},
        {"Neural capture, 2 x 16 LSTM, 64-frame blocks", "^Nam/Lstm2x16/block:64/kernels:0"},
        {"Neural amp module, standard WaveNet, 48 kHz, 64", "^Amp/NeuralAmp/WavenetStandard/64/48000"},
        {"Tube amp, default voicing, chord, 64-frame blocks", "^Amp/TubeAmp/64/1$"},
        {"Tube amp, default voicing, noise, 64-frame blocks", "^Amp/TubeAmpNoise/64/1$"},
        {"Overdrive, chord, 64-frame blocks", "^Drive/Overdrive/64/0$"},
        {"Fuzz, chord, 64-frame blocks", "^Drive/Fuzz/64/0$"},
        {"Cabinet, mono 0.5 s response, 64-frame blocks", "^Cab/CabinetMono/64$"},
        {"Convolver, 2 s impulse response, 64-frame blocks", "^Dsp/Convolver/2000/64"},
        {"FFT, 1024 points (time against FFTW)", "^Dsp/FftForward/1024"},
        {"Engine, 1 track of six modules, 64-frame blocks", "^Engine/Process/64/1"},
        {"Engine, 8 tracks of six modules, 64-frame blocks", "^Engine/Process/64/8"},
    };
    std::printf("\nHeadline figures (full tables: %s):\n", file.string().c_str());
    for (Headline const& headline : headlines) {
        std::regex const pattern(headline.pattern);
        kv::json const* found = nullptr;
        // The first match wins, in the order the files were given and then in the order of entries
        // within each file.
        for (kv::json const& entry : results["benchmarks"])
            if (std::regex_search(entry.value("name", ""), pattern)) {
                found = &entry;
                break;
            }
        if (found == nullptr) {
            std::printf("  %-52s not run\n", headline.label);
            continue;
        }
        kv::json const& entry = *found;
        std::string const name = entry.value("name", "");
        // Errors are tested first, so that a benchmark that gave up shows its own message instead
        // of a missing figure.
        if (entry.value("error_occurred", false))
            std::printf("  %-52s not measured: %s (%s)\n", headline.label,
                        entry.value("error_message", std::string()).c_str(), name.c_str());
        else if (entry.contains("x realtime"))
            std::printf("  %-52s %10.1f x real time   (%s)\n", headline.label,
                        entry["x realtime"].get<double>(), name.c_str());
        else if (entry.contains("xFftw"))
            std::printf("  %-52s %10.2f x FFTW's time (%s)\n", headline.label, entry["xFftw"].get<double>(),
                        name.c_str());
        else
            std::printf("  %-52s has no figure      (%s)\n", headline.label, name.c_str());
    }
}

/// Integrated loudness as a meter shows it: "-14.9 LUFS", or "too quiet to measure".
std::string lufsText(kv::ConstAudioBlock audio) {
    // An empty result means that there was no loudness to measure, and it becomes words rather
    // than a number.
    std::optional<double> const lufs = kv::loudness::integratedLufs(audio, rate);
    if (!lufs) return "too quiet to measure";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f LUFS", *lufs);
    return text;
}

double samplePeakDbfs(kv::ConstAudioBlock audio) {
    float const peak = kv::render::peakOf(audio);
    // The logarithm of zero is minus infinity, so silence is given as -200 instead. A peak of 1.0
    // gives 0 dBFS and 0.5 gives about -6.
    return peak > 0.0f ? 20.0 * std::log10(peak) : -200.0;
}

/// The full-range DI through every factory preset under `content`, a WAV file each in `folder`.
int tour(std::filesystem::path const& content, std::filesystem::path const& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> presets;
    std::error_code error;
    // The walk uses the error-code forms, so a missing folder ends the loop without throwing and
    // leaves the list empty. Paths are kept relative to the content folder with forward slashes,
    // because the same string later opens the file, identifies the preset to the engine and yields
    // the WAV name.
    for (fs::recursive_directory_iterator it(content / "presets", error), end; !error && it != end;
         it.increment(error))
        if (it->is_regular_file() && it->path().extension() == ".kvpreset")
            presets.push_back(it->path().lexically_relative(content).generic_string());
    if (presets.empty()) {
        std::fprintf(stderr, "kv_riff: no factory presets under %s\n",
                     (content / "presets").string().c_str());
        return 1;
    }
    // Directory order is unspecified; sorting keeps the table in the same order from run to run.
    std::sort(presets.begin(), presets.end());
    fs::create_directories(folder, error);
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    auto const started = std::chrono::steady_clock::now();
    std::printf(
        "The full-range DI (plucked chords and single notes, E2 to E5, peaking at -8 dBFS) through each "
        "of the %zu factory presets, each render running until its tail falls below -60 dBFS (at most "
        "%.0f s after the phrase): integrated loudness (ITU-R BS.1770), inter-sample peak, the master "
        "limiter's gain reduction and the share of the power above 3 kHz and below 250 Hz:\n",
        presets.size(), kv::render::tourPlay.tailSeconds);
    std::printf("  %-34s %12s %9s %8s %7s %7s %7s\n", "", "loudness", "peak", "limiter", ">3 kHz", "<250 Hz",
                "length");
    // The limits start crossed over, so the first measured preset sets both, and quietest stays
    // above loudest if none could be measured.
    double quietest = 1e9, loudest = -1e9;
    int failures = 0;
    for (std::string const& path : presets) {
        std::ifstream in(content / path, std::ios::binary);
        kv::json const preset = kv::json::parse(in, nullptr, false);
        kv::EngineOptions options;
        options.locations.factoryFolder = content;
        // A new engine for each preset, so no tails, settings or loaded files carry over from the
        // one before.
        kv::Engine engine(registry, options);
        std::vector<std::string> notes;
        // The preset goes into a default session, so that has to load first. loadPreset runs only
        // if it did, and either refusal ends up in the same variable.
        std::optional<kv::Error> refused = engine.load(kv::session::makeDefault());
        if (!refused) refused = engine.loadPreset(preset, 0, &notes, path);
        if (refused) {
            // A refused preset is counted and the tour goes on with the next. A WAV file that
            // cannot be written, below, ends the tour at once.
            std::printf("  %-52s refused: %s\n", path.c_str(), refused->message.c_str());
            ++failures;
            continue;
        }
        engine.prepare(rate, 256, 1, 2);
        // Playing starts only when the preset's files are in; otherwise the start of the render
        // could sound without them.
        engine.waitForAssets();
        kv::render::PresetSound const sound = kv::render::playFullRange(engine, kv::render::tourPlay);
        // The path loses its leading folder and its extension, and the remaining slashes become
        // dashes so that all files land in one folder: "presets/clean/glass.kvpreset" becomes
        // "clean-glass.wav".
        std::string name = fs::path(path).lexically_relative("presets").replace_extension().generic_string();
        std::replace(name.begin(), name.end(), '/', '-');
        std::string writeError;
        if (!kv::writeWav(folder / (name + ".wav"), sound.played.output.block(), rate, kv::WavEncoding::Pcm24,
                          writeError)) {
            std::fprintf(stderr, "kv_riff: %s\n", writeError.c_str());
            return 1;
        }
        kv::render::SoundFigures const& figures = sound.figures;
        // A preset too quiet to measure has no loudness and is left out of the range.
        if (figures.lufs) {
            quietest = std::min(quietest, *figures.lufs);
            loudest = std::max(loudest, *figures.lufs);
        }
        // The limiter figure is negated so that a reduction prints as a positive number, and the
        // shares are fractions turned into percentages.
        std::printf("  %-34s %12s %5.1f dBTP %5.1f dB %6.0f%% %6.0f%% %5.1f s\n", name.c_str(),
                    lufsText(sound.played.output.block()).c_str(), figures.truePeakDb, -figures.limiterDb,
                    100.0 * figures.highShare, 100.0 * figures.lowShare,
                    static_cast<double>(sound.played.output.frameCount()) / rate);
    }
    // False only while the limits are still crossed over, that is, when no preset had a loudness.
    if (loudest >= quietest)
        std::printf("Loudness from %.1f to %.1f LUFS (a spread of %.1f LU)\n", quietest, loudest,
                    loudest - quietest);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Wrote %zu WAV files to %s in %.1f s%s\n",
                presets.size() - static_cast<std::size_t>(failures), fs::absolute(folder).string().c_str(),
                seconds, failures > 0 ? " (some presets were refused: see above)" : "");
    return failures > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (kv::bench::answeredHelp(argc, argv,
                                "usage: kv_riff <output.wav> [benchmarks.json ...]\n"
                                "       kv_riff --tour <content folder> <output folder>\n"
                                "Renders the test riff through a rig of built-in modules to a WAV file and prints\n"
                                "its loudness (and the headline figures of the benchmark tables given); --tour\n"
                                "plays the full-range DI through every factory preset and prints each one's\n"
                                "loudness, true peak, limiter reduction and tone balance.\n"))
        return 0;
    // Checked before the ordinary form, which would otherwise take "--tour" for the name of the
    // output file. Wrong usage exits with 2, a failure during the work with 1.
    if (argc >= 2 && std::string_view(argv[1]) == "--tour") {
        if (argc != 4) {
            std::fprintf(stderr, "usage: kv_riff --tour <content folder> <output folder>\n");
            return 2;
        }
        return tour(argv[2], argv[3]);
    }
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: kv_riff <output.wav> [benchmarks.json ...]\n"
                     "       kv_riff --tour <content folder> <output folder>\n");
        return 2;
    }
    std::filesystem::path const output = argv[1];

    // The cabinet's impulse response lives in a content folder of its own, as factory
    // content would, so the rig loads it the way any rig loads its files.
    std::filesystem::path const content = std::filesystem::temp_directory_path() / "korvel-riff-content";
    std::filesystem::create_directories(content / "irs");
    std::string error;
    kv::AudioBuffer const cabinet = demoCabinet();
    // Written as 32-bit float, the format the samples already have, so storing them does not round
    // them.
    if (!kv::writeWav(content / cabPath, cabinet.block(), rate, kv::WavEncoding::Float32, error)) {
        std::fprintf(stderr, "kv_riff: %s\n", error.c_str());
        return 1;
    }
    kv::AssetLocations locations;
    locations.factoryFolder = content;

    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    kv::json session = kv::session::makeDefault();
    // The demo rig replaces the one on the default session's first track; everything else in the
    // session stays as makeDefault() gives it.
    session["tracks"][0]["rig"] = demoRig();
    kv::EngineOptions options;
    options.locations = locations;
    kv::Engine engine(registry, options);
    if (auto problem = engine.load(session)) {
        std::fprintf(stderr, "kv_riff: the rig was refused: %s\n", problem->message.c_str());
        return 1;
    }

    std::vector<kv::render::PluckedNote> const riff = kv::render::testRiff();
    // The fixed seed and peak level give every run the same input, so its figures can be compared
    // with earlier ones.
    std::vector<float> const guitar =
        kv::render::renderGuitar(riff, {.sampleRate = rate, .seed = 1, .peakDb = -10.0f, .tailSeconds = 0.5});
    float const* channels[] = {guitar.data()};
    // A view, not a copy: guitar and channels have to outlive every render that reads dry.
    kv::ConstAudioBlock const dry{channels, 1, 0, guitar.size()};

    // The first render also loads the rig's files and counts everything.
    kv::render::RenderOptions const render{.blockFrames = 256, .tailSeconds = 1.0};
    double const started = kv::rt::processCpuSeconds();
    kv::AudioBuffer rendered = kv::render::renderOffline(engine, dry, rate, render);
    double const firstSeconds = kv::rt::processCpuSeconds() - started;
    // Taken from the rendered length, so the tail after the riff counts as audio in every speed
    // below.
    double const audioSeconds = static_cast<double>(rendered.frameCount()) / rate;
    // Then the processing alone, at the default block and at the one a live rig plays at (the
    // output is the same at any block size).
    RenderTiming const large = timeRender(engine, dry, render.blockFrames);
    RenderTiming const small = timeRender(engine, dry, 64);

    if (!kv::writeWav(output, rendered.block(), rate, kv::WavEncoding::Pcm24, error)) {
        std::fprintf(stderr, "kv_riff: %s\n", error.c_str());
        return 1;
    }
    float const loudness = kv::loudness::measure(rendered.block(), rate);
    // This takes the rig's JSON rather than the finished render, hence the same locations as the
    // engine so that the cabinet's file is found. An empty result is printed as "silent".
    std::optional<float> const rigLoudness = kv::loudness::ofRig(demoRig(), registry, locations, {});

    std::printf("Rendered the test riff (%.1f s) through overdrive -> tube amp -> cabinet:\n  %s\n",
                audioSeconds, std::filesystem::absolute(output).string().c_str());
    std::printf("  loudness of the render: %s (integrated, ITU-R BS.1770), sample peak %.1f dBFS\n",
                lufsText(rendered.block()).c_str(), samplePeakDbfs(rendered.block()));
    // The first five characters of to_string are kept, which cuts rather than rounds: "-14.973210"
    // prints as "-14.9".
    std::printf(
        "  the rig's level as auto-level compares rigs (mean power of the louder half of 400 ms windows, "
        "unweighted): %.1f dB on this render, %s on the test riff alone\n",
        loudness, rigLoudness ? (std::to_string(*rigLoudness).substr(0, 5) + " dB").c_str() : "silent");
    // Seconds of audio divided by CPU seconds: 20 s rendered in 0.1 s is 200 x. The first figure
    // uses the best of three rounds, the second the single first render with its loading.
    std::printf(
        "  render speed: %.1f x real time in CPU time (48 kHz, 256-frame blocks); %.1f x with the first load "
        "of the rig\n",
        audioSeconds / large.processing, audioSeconds / firstSeconds);
    std::printf("  render speed in 64-frame blocks: %.1f x real time in CPU time\n",
                audioSeconds / small.processing);
    // Preparation is a one-off cost, so its weight in the combined speed shrinks as the audio gets
    // longer.
    std::printf(
        "  preparing the loaded rig for a block size: %.1f ms (not in the speeds above; %.1f x with it "
        "in 64-frame blocks)\n",
        small.preparing * 1e3, audioSeconds / (small.processing + small.preparing));
    for (auto const& problem : engine.problems("track-1"))
        std::printf("  rig problem: %s\n", problem.c_str());

    // Everything after the output path is taken as a benchmark file, so the span starts at argv[2]
    // and holds argc - 2 names.
    if (argc >= 3) printHeadlines(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
    return 0;
}
