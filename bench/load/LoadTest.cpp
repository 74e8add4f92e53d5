// The engine under load: while a second thread plays 64-frame blocks at 48 kHz in real
// time, the main thread sends random protocol requests as a busy page would (rig edits
// with cabinets and neural amps and their files, parameter sets, gestures, undo and
// redo, preset loads (saved presets opened, presets sent inline), telemetry, reports,
// snapshots, malformed requests) and ticks the engine.
// Prints the block times' percentiles against the 1.33 ms budget, late blocks, the
// process's memory over the run, the replies refused by request and anything thrown.
// A soak, not a test: CI only builds it.
//   kv_load [seconds (default 300)] [seed (default 1)] [fixtures folder (default: the
//   shared fixtures beside the checkout), whose nam/ holds the neural captures]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "../ToolUsage.h"
#include "kv/assets/Wav.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/Requests.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using Clock = std::chrono::steady_clock;

constexpr double sampleRate = 48000.0;
constexpr std::uint64_t blockFrames = 64;
// 64 frames at 48 kHz last 1,333,333.3 ns. The dropped fraction makes the paced clock run fast by
// about a quarter of a part per million.
constexpr auto blockPeriod = std::chrono::nanoseconds(1'333'333);

/// Resident memory of this process in KiB (0 when /proc cannot say).
std::uint64_t residentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // "VmRSS:" is six characters long, so the number is parsed from just past it: strtoull skips
    // the padding and stops at the unit, and "VmRSS:   10240 kB" gives 10240.
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

/// A user library with three impulse responses and the neural captures the fixtures hold.
struct Library {
    // A temporary folder this object owns: made in the constructor and deleted with its contents
    // in the destructor.
    fs::path root;
    // Paths relative to root. The constructor ends both lists with a name that has no file, so
    // neither is empty and oneOf can draw from them.
    std::vector<std::string> irs;
    std::vector<std::string> captures;

    explicit Library(fs::path const& fixtureRoot) {
        // mkdtemp writes the chosen name over the X's in place, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kv-load-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "irs");
        for (int i = 0; i < 3; ++i) {
            // The lengths double: 2048, 4096 and 8192 frames, about 43, 85 and 171 ms at 48 kHz.
            kv::AudioBuffer response(2, 2048 << i);
            std::uint32_t noise = 7u + static_cast<std::uint32_t>(i);
            // The noise state runs on from the first channel to the second, so the two sides
            // differ.
            for (std::uint64_t c = 0; c < 2; ++c)
                for (std::uint64_t j = 0; j < response.frameCount(); ++j) {
                    noise = noise * 1664525u + 1013904223u;
                    // Falls to 1/e every 400 frames; by frame 2048 it is e^-5.12, about 0.006, so
                    // even the shortest response ends near silence.
                    float const decay = std::exp(-static_cast<float>(j) / 400.0f);
                    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23
                    // gives 0 up to just under 2, and taking 1 away centres it: -1 up to just
                    // under 1.
                    response.channel(c)[j] = decay * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f);
                }
            std::string const name = "irs/room" + std::to_string(i) + ".wav";
            std::string error;
            // A response is listed once it has been written; a failed write leaves it out and the
            // run goes on with the others.
            if (kv::writeWav(root / name, std::as_const(response).block(), sampleRate, kv::WavEncoding::Float32,
                             error))
                irs.push_back(name);
        }
        irs.push_back("irs/missing.wav");  // a file that is not there: a problem, never a crash
        fs::path const fixtures = fixtureRoot / "nam";
        fs::create_directories(root / "nam");
        for (char const* file : {"wavenet-feather.nam", "lstm-1x3.nam", "linear-rf4-bias.nam"}) {
            std::error_code failed;
            // The error code form reports a missing fixture instead of throwing, so the run can go
            // on without that capture.
            fs::copy_file(fixtures / file, root / "nam" / file, failed);
            if (!failed) captures.push_back(std::string("nam/") + file);
        }
        captures.push_back("nam/missing.nam");
    }
    ~Library() {
        // The error code form again, since an exception leaving a destructor would end the
        // process.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

/// Random requests of the kinds a page sends, with a share of malformed ones.
class Requests {
public:
    // Keeps references, so the endpoint and the library must outlive this object. The seed fixes
    // the random draws, but how many requests a run gets through depends on the clock.
    Requests(kv::BridgeEndpoint& endpoint, Library const& library, std::uint32_t seed)
        : endpoint(endpoint), library(library), random(seed) {}

    void sendOne() {
        // The bounds below are cumulative, so a branch's share is its bound less the one before:
        // rigs get 42 - 30 = 12 in 100, and malformed requests the last 5. These are shares of
        // calls, not of requests, since one gesture sends several.
        int const pick = below(100);
        if (pick < 30)
            setParam();
        else if (pick < 42)
            replaceRig();
        else if (pick < 50)
            swapAsset();
        else if (pick < 60)
            dispatch(json{{"kind", below(2) == 0 ? "undo" : "redo"}}, "undo/redo");
        else if (pick < 66)
            gesture();
        else if (pick < 74)
            send("telemetry.watch", json{{"topics", {"meter:input", "meter:output", "master", "cpu", "diag",
                                                    "node:track-1:n0", "node:track-1:n1"}}});
        else if (pick < 78)
            send("diagnostics.report", json::object());
        else if (pick < 82)
            send("session.snapshot", json::object());
        else if (pick < 85)
            send("engine.problems", json::object());
        else if (pick < 88)
            send("modules.list", json::object());
        else if (pick < 91)
            send("preset.list", json::object());
        else if (pick < 95)
            loadPreset();
        else
            malformed();
    }

    /// Saves a few rigs as presets of the library for the loads to open.
    void savePresets() {
        for (int i = 0; i < 4; ++i) {
            // A fresh random rig is committed before each save, so the presets are not four copies
            // of one. These commits go through send and count as "rig"; the save below calls the
            // endpoint directly, so it is not counted and its exceptions are not caught.
            replaceRig();
            json const meta = {{"name", "Load " + std::to_string(i)}};
            json const reply = endpoint.handle("preset.save", json{{"kind", "rig"}, {"meta", meta}});
            // A refused save adds no path. If none succeeds, loadPreset sends its presets inline
            // instead.
            if (reply.value("ok", false)) saved.push_back(reply["value"].value("path", std::string()));
        }
    }

    // Keyed by the kind given to send, or by the request's name when there is none. An entry
    // appears the first time its count is touched.
    std::map<std::string, std::uint64_t> sent, refused, thrown;

private:
    // The distribution includes both ends, hence n - 1; n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); }
    template <typename T>
    T const& oneOf(std::vector<T> const& list) {
        // The list must not be empty, or below would be asked for a number under zero.
        return list[static_cast<std::size_t>(below(static_cast<int>(list.size())))];
    }

    void send(std::string const& name, json const& params, std::string const& kind = {}) {
        std::string const counted = kind.empty() ? name : kind;
        // Counted before the call, so a request that throws is still among those sent.
        ++sent[counted];
        try {
            // Writing the reply out sits inside the try as well, so a reply that cannot be turned
            // into text counts as a throw of this request.
            json const reply = endpoint.handle(name, params);
            (void)reply.dump();  // what a host writes out must never throw
            // A reply without an "ok" field counts as refused.
            if (!reply.value("ok", false)) ++refused[counted];
        } catch (std::exception const&) {
            // The exception is counted and dropped so that the load goes on; main turns the total
            // into the exit status.
            ++thrown[counted];
        }
    }
    // Many kinds of edit share the one request name "session.dispatch", so the separate label is
    // what tells them apart in the report.
    void dispatch(json intent, std::string const& kind) { send("session.dispatch", intent, kind); }
    void commit(std::string const& label, json operations, std::string const& kind) {
        dispatch(json{{"kind", "commit"}, {"label", label}, {"operations", std::move(operations)}}, kind);
    }

    /// A preset load as the page makes them: a saved one opened, or one sent inline.
    void loadPreset() {
        if (!saved.empty() && below(2) == 0) {
            send("preset.open", json{{"path", oneOf(saved)}}, "preset");
            nodeCount = 1;  // at least; a set past the end is refused, never harmful
            return;
        }
        // randomRig also sets nodeCount, so later edits aim at this rig even if the load is
        // refused.
        auto [nodes, connections] = randomRig();
        json const preset = {{"format", 1},
                             {"kind", "rig"},
                             {"meta", {{"name", "Inline"}}},
                             {"rig", {{"nodes", std::move(nodes)}, {"connections", std::move(connections)}}}};
        send("preset.load", json{{"preset", preset}}, "preset");
    }

    json node(int index) {
        // The ids must match the ones randomRig writes into the connections; "n0" and "n1" are
        // also the nodes that the telemetry topics name.
        std::string const id = "n" + std::to_string(index);
        switch (below(4)) {
            case 0:
                // The two files are drawn independently, so a cabinet may get the same response
                // twice, or the missing file in either slot.
                return json{{"id", id},
                            {"module", "core.cab.cabinet"},
                            {"assets", {{"a", oneOf(library.irs)}, {"b", oneOf(library.irs)}}},
                            {"params", {{"blend", uniform(0, 100)}}}};
            case 1:
                return json{{"id", id}, {"module", "core.amp.neural"}, {"assets", {{"capture", oneOf(library.captures)}}}};
            case 2:
                return json{{"id", id}, {"module", "core.eq.parametric"}};
            default:
                return json{{"id", id}, {"module", "core.dynamics.gate"}};
        }
    }

    /// A chain of one to four random nodes: its nodes and connections.
    std::pair<json, json> randomRig() {
        // A count of 2 gives the connections input to n0, n0 to n1 and n1 to output: one more
        // connection than there are nodes.
        int const count = 1 + below(4);
        json nodes = json::array();
        json connections = json::array();
        std::string from = "input";
        for (int i = 0; i < count; ++i) {
            nodes.push_back(node(i));
            connections.push_back(json{{"from", from}, {"to", "n" + std::to_string(i)}});
            from = "n" + std::to_string(i);
        }
        connections.push_back(json{{"from", from}, {"to", "output"}});
        // Remembered for nodePath before the request is even sent, so it holds the size of the
        // last rig drawn, whether or not the engine took it.
        nodeCount = count;
        return {std::move(nodes), std::move(connections)};
    }

    void replaceRig() {
        auto [nodes, connections] = randomRig();
        json rig = {{"nodes", std::move(nodes)}, {"connections", std::move(connections)}};
        // One operation replaces the first track's whole rig, so the engine sees a single change
        // and not a series of node edits.
        commit("Rig", json::array({json{{"op", "set"}, {"path", "/tracks/0/rig"}, {"value", std::move(rig)}}}), "rig");
    }

    // With nodeCount 3 the index is 0 to 2. The floor of 1 keeps the draw valid before a rig has
    // been made, when nodeCount is 0.
    std::string nodePath() { return "/tracks/0/rig/nodes/" + std::to_string(below(std::max(nodeCount, 1))); }

    void setParam() {
        // Names are drawn without looking at the module the chosen node holds, so some sets name a
        // parameter that the node may not have.
        static std::vector<std::string> const params{"blend", "levelA", "lowCut", "highCut", "micPositionA",
                                                     "input", "bass",   "middle", "treble",  "threshold"};
        commit("Turn", json::array({json{{"op", "set"},
                                         {"path", nodePath() + "/params/" + oneOf(params)},
                                         {"value", uniform(-20, 200)}}}),
               "param");
    }

    void swapAsset() {
        // The slot is also chosen without looking at the node's module, so a cabinet's file can be
        // aimed at an amp, and a capture at a cabinet.
        bool const cab = below(2) == 0;
        commit("File", json::array({json{{"op", "set"},
                                         {"path", nodePath() + (cab ? "/assets/a" : "/assets/capture")},
                                         {"value", cab ? oneOf(library.irs) : oneOf(library.captures)}}}),
               "asset");
    }

    void gesture() {
        dispatch(json{{"kind", "beginGesture"}, {"label", "Drag"}}, "gesture");
        // n is drawn once, from 1 to 8, so with its begin and end a gesture sends 3 to 10
        // requests. They go out back to back, with no engine update between them.
        for (int i = 0, n = 1 + below(8); i < n; ++i) setParam();
        // One gesture in four is cancelled instead of ended.
        dispatch(json{{"kind", below(4) == 0 ? "cancelGesture" : "endGesture"}}, "gesture");
    }

    void malformed() {
        // Wrong types, missing fields and half-made commits. The last body holds a lone 0xE9 byte,
        // which is not valid UTF-8, so it also tries how text that cannot be written as JSON is
        // handled.
        static std::vector<json> const junk{nullptr,
                                            42,
                                            "text",
                                            json::array({1, 2}),
                                            json{{"kind", "commit"}},
                                            json{{"kind", "commit"}, {"operations", {{{"op", "set"}}}}},
                                            json{{"kind", 3}},
                                            json{{"kind", "commit"}, {"label", 5}, {"operations", json::array()}},
                                            json{{"topics", "x"}},
                                            json{{"name", "Caf\xE9"}}};
        // Name and body are drawn separately, giving 90 pairs, so a body often has nothing to do
        // with its request.
        static std::vector<std::string> const names{"session.dispatch", "telemetry.watch", "preset.load",
                                                    "preset.save",      "bundle.import",   "no.such.request",
                                                    "diagnostics.log",  "assets.list",     "setlist.open"};
        // One label for the lot keeps these refusals out of the counts of well-formed requests
        // such as "telemetry.watch".
        send(oneOf(names), oneOf(junk), "malformed");
    }

    kv::BridgeEndpoint& endpoint;
    Library const& library;
    std::mt19937 random;
    // An estimate of the current rig's size: undo, redo and cancelled gestures can change the rig
    // without updating it.
    int nodeCount = 0;
    std::vector<std::string> saved;  // library paths of the presets the loads open
};

// Takes nanoseconds in ascending order and returns microseconds. The rank is rounded down with no
// interpolation: for 1000 values, p99.9 lands on 998.001 and reads index 998, and p100 reads the
// last.
double percentile(std::vector<std::int64_t> const& sorted, double p) {
    if (sorted.empty()) return 0.0;
    auto const at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[at]) / 1000.0;
}

}  // namespace

// Exits with 0 after a run in which no counted request threw, 1 if one did or the default session
// was refused, and 2 for an unusable time. Late blocks and refused requests are printed but do not
// change the status.
int main(int argc, char** argv) {
    if (kv::bench::answeredHelp(argc, argv,
                                "usage: kv_load [seconds] [seed] [fixtures folder]\n"
                                "Drives the engine with random requests, preset loads and rigs of cabinets and\n"
                                "asset-slot modules for the given time (300 s by default), and prints the\n"
                                "requests served, missed deadlines and memory as it goes.\n"))
        return 0;
    double const seconds = argc > 1 ? std::atof(argv[1]) : 300.0;
    auto const seed = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
    // Written as a negation so that NaN is turned away too. Text that is not a number reads as 0
    // and ends here as well.
    if (!(seconds > 0.0)) {
        std::fprintf(stderr, "usage: kv_load [seconds] [seed] [fixtures folder]\n");
        return 2;
    }
    // Declared before the engine and so destroyed after it: the folder stays in place for as long
    // as the engine exists.
    Library const library(argc > 3 ? fs::path(argv[3]) : fs::path(KV_SHARED_DIR) / "fixtures");
    // The missing capture is always listed, so a size of 1 means that no fixture was copied.
    if (library.captures.size() < 2) std::fprintf(stderr, "kv_load: no neural captures found; amps stay empty\n");
    kv::EngineOptions options;
    options.locations.userLibrary = library.root;
    kv::Engine engine(kv::ModuleRegistry::withBuiltIns(), options);
    // load returns something that tests true when the session is refused.
    if (engine.load(kv::session::makeDefault())) {
        std::fprintf(stderr, "the default session was refused\n");
        return 1;
    }
    engine.prepare(sampleRate, blockFrames, 2, 2);
    engine.startFresh();
    // A plain integer, so the callback that adds to it has to run on the main thread.
    std::uint64_t telemetryBytes = 0;
    kv::BridgeEndpoint endpoint(
        engine, [] { return kv::HostInfo{"standalone", "Standalone", sampleRate, blockFrames, json::object()}; },
        [&](std::string_view, json const& payload) { telemetryBytes += payload.dump().size(); });
    (void)endpoint.handle("engine.connect", json{{"protocolVersion", kv::protocol::version}});

    // Every block's time, kept in memory made before the audio starts.
    auto const blocksWanted = static_cast<std::size_t>(seconds * sampleRate / blockFrames) + 1000;
    // 300 s needs 225,000 entries; the 1000 spare ones are 1.33 s of audio, for the time before
    // the load's clock starts and after it ends. The vector must not be resized while the audio
    // thread writes to it.
    std::vector<std::int64_t> blockNs(blocksWanted, 0);
    // Stored with release order after the block's time is written, so a reader that sees the count
    // can also see the times it covers.
    std::atomic<std::size_t> blocksDone{0};
    std::atomic<std::uint64_t> missed{0};
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        kv::AudioBuffer in(2, blockFrames);
        kv::AudioBuffer out(2, blockFrames);
        std::uint32_t noise = 1;
        auto next = Clock::now();
        std::size_t n = 0;
        // A full vector ends the thread as well, which keeps the write below within bounds.
        while (!stop.load(std::memory_order_acquire) && n < blockNs.size()) {
            // Waiting for an absolute time keeps small wake-up errors from adding up. If the time
            // has already passed, this returns at once.
            std::this_thread::sleep_until(next);
            for (std::uint64_t c = 0; c < 2; ++c)
                for (std::uint64_t i = 0; i < blockFrames; ++i) {
                    // The input is made before the clock is read, so its cost stays out of the
                    // block's time. The scaling gives noise within a quarter of full scale.
                    noise = noise * 1664525u + 1013904223u;
                    in.channel(c)[i] = 0.25f * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f);
                }
            auto const start = Clock::now();
            // Runs while the main thread handles requests and updates the same engine; that
            // overlap is what the load is there to exercise.
            engine.process(std::as_const(in).block(), out.block(), {}, nullptr);
            auto const end = Clock::now();
            blockNs[n++] = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
            blocksDone.store(n, std::memory_order_release);
            // Now both this block's deadline and the next block's start.
            next += blockPeriod;
            if (end > next) {  // the block ended past its deadline: the card would have clicked
                missed.fetch_add(1, std::memory_order_relaxed);
                // Restarts the schedule from here, so one stall is one miss and not a burst of
                // catching up: a block due to start at 0 that ends at 5 ms counts once, and the
                // next starts at 5 ms.
                next = end;
            }
        }
    });

    Requests requests(endpoint, library, seed);
    // Done before the first memory reading and before the clock starts, though the audio is
    // already playing.
    requests.savePresets();
    std::uint64_t const rssStart = residentKib();
    std::uint64_t rssMax = rssStart;
    std::vector<std::uint64_t> rssEvery30s;
    auto const began = Clock::now();
    auto const deadline = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto nextSample = began + std::chrono::seconds(30);
    std::uint64_t ticks = 0;
    while (Clock::now() < deadline) {
        requests.sendOne();
        engine.update();
        endpoint.sendTelemetry();
        ++ticks;
        // Caps the loop at 125 ticks a second, so at most 37,500 in 300 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        if (Clock::now() >= nextSample) {
            rssEvery30s.push_back(residentKib());
            // The maximum covers the start and these samples, so a peak between two of them goes
            // unseen. A run shorter than 30 s takes none and reports the start value.
            rssMax = std::max(rssMax, rssEvery30s.back());
            // Stepping from the planned time and not from now keeps a late tick from shifting the
            // later samples.
            nextSample += std::chrono::seconds(30);
        }
    }
    stop.store(true, std::memory_order_release);
    // After the join the block times and counters no longer change, so they can be read freely
    // below.
    audio.join();
    // Waits before the last memory reading, so that asset work still under way does not blur it.
    engine.waitForAssets();
    std::uint64_t const rssEnd = residentKib();

    std::size_t const done = blocksDone.load();
    // Copies just the blocks that were played; the unused zeros at the end would pull the
    // percentiles down.
    std::vector<std::int64_t> sorted(blockNs.begin(), blockNs.begin() + static_cast<std::ptrdiff_t>(done));
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t overBudget = 0;
    // Counts blocks whose processing alone outlasted the period, while missed also counts late
    // wake-ups: a 0.9 ms block that starts 0.6 ms late misses its deadline but is within budget.
    for (std::int64_t ns : sorted) overBudget += ns > blockPeriod.count() ? 1 : 0;
    std::uint64_t total = 0;
    // Includes the rigs committed by savePresets and the several requests of a gesture, so the
    // total can exceed the ticks.
    for (auto const& [name, count] : requests.sent) total += count;

    std::printf("kv_load: %.0f s, seed %u, %zu blocks of %llu frames at %.0f Hz (budget %.0f us)\n", seconds, seed,
                done, static_cast<unsigned long long>(blockFrames), sampleRate,
                static_cast<double>(blockPeriod.count()) / 1000.0);
    std::printf("block time us: p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  p99.99 %.1f  max %.1f\n",
                percentile(sorted, 50), percentile(sorted, 90), percentile(sorted, 99), percentile(sorted, 99.9),
                percentile(sorted, 99.99), percentile(sorted, 100));
    std::printf("blocks over budget: %llu; deadlines missed: %llu\n", static_cast<unsigned long long>(overBudget),
                static_cast<unsigned long long>(missed.load()));
    std::printf("memory KiB: start %llu, max %llu, end %llu; every 30 s:", static_cast<unsigned long long>(rssStart),
                static_cast<unsigned long long>(rssMax), static_cast<unsigned long long>(rssEnd));
    for (std::uint64_t kib : rssEvery30s) std::printf(" %llu", static_cast<unsigned long long>(kib));
    std::printf("\nrequests: %llu in %llu ticks, telemetry %llu bytes\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(telemetryBytes));
    // Indexing refused and thrown adds a zero for a name they lack. That leaves the map being
    // walked alone and does not alter the sum of throws below.
    for (auto const& [name, count] : requests.sent)
        std::printf("  %-20s %8llu sent %8llu refused %4llu threw\n", name.c_str(),
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(requests.refused[name]),
                    static_cast<unsigned long long>(requests.thrown[name]));
    std::uint64_t threw = 0;
    for (auto const& [name, count] : requests.thrown) threw += count;
    return threw == 0 ? 0 : 1;
}
