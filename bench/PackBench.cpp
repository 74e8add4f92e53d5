#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kv/engine/Engine.h"
#include "kv/pack/Scan.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/zip/WriteStored.h"

namespace {

namespace fs = std::filesystem;

/// A packs folder of `entries` visible entries: packs of 20 entries each (pack.json, a
/// modules folder with eight definitions, an irs folder with eight files), made once per
/// size and removed when the benchmark program ends.
class PacksTree {
public:
    explicit PacksTree(std::int64_t entries) {
        std::string pattern = (fs::temp_directory_path() / "kv-bench-packs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
        root = pattern;
        for (std::int64_t pack = 0; pack < entries / 20; ++pack) {
            fs::path const folder = root / ("Pack" + std::to_string(pack));
            fs::create_directories(folder / "modules");
            fs::create_directories(folder / "irs");
            touch(folder / "pack.json");
            for (int i = 0; i < 8; ++i) {
                touch(folder / "modules" / ("m" + std::to_string(i) + ".json"));
                touch(folder / "irs" / ("r" + std::to_string(i) + ".wav"));
            }
        }
    }
    ~PacksTree() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    PacksTree(PacksTree const&) = delete;
    PacksTree& operator=(PacksTree const&) = delete;

    fs::path root;

private:
    static void touch(fs::path const& path) {
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
};

fs::path const& packsOf(std::int64_t entries) {
    static std::map<std::int64_t, std::unique_ptr<PacksTree>> trees;
    std::unique_ptr<PacksTree>& tree = trees[entries];
    if (!tree) tree = std::make_unique<PacksTree>(entries);
    return tree->root;
}

// The engine takes the fingerprint on its main thread every 2 s; one 33 ms tick is the
// budget. The first call warms the file system's caches, as a running app has them.
void packsFingerprint(benchmark::State& state) {
    std::int64_t const entries = state.range(0);
    fs::path const& packs = packsOf(entries);
    benchmark::DoNotOptimize(kv::pack::fingerprint(packs));
    for (auto _ : state) benchmark::DoNotOptimize(kv::pack::fingerprint(packs));
    state.SetItemsProcessed(state.iterations() * entries);
}

// The engine's tick over a packs folder checked on every tick (200 ticks 5 ms apart),
// playing the default session. Argument 1 (the tick as it was) also takes the fingerprint
// inside the tick, so both ways run in one program; "worstMs" is the longest single tick.
void engineTickWithPacks(benchmark::State& state) {
    std::int64_t const entries = state.range(0);
    bool const inTick = state.range(1) != 0;
    fs::path const& packs = packsOf(entries);
    kv::EngineOptions options;
    options.packsFolder = packs;
    options.packRescanSeconds = 1e-9;
    kv::Engine engine(kv::ModuleRegistry::withBuiltIns(), options);
    engine.prepare(48000.0, 64, 2, 2);
    double worst = 0.0;
    std::string const known = kv::pack::fingerprint(packs);
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        if (inTick) benchmark::DoNotOptimize(kv::pack::fingerprint(packs) != known);
        engine.update();
        std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        worst = std::max(worst, took.count() * 1e3);
        // Ticks come every few milliseconds at most, while checks run on the pool.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.counters["worstMs"] = worst;
}

/// A pack archive of `files` files: its pack.json, module definitions and small samples.
std::vector<std::byte> packArchive(std::string const& id, int files) {
    auto bytesOf = [](std::string const& text) {
        std::vector<std::byte> bytes(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
        return bytes;
    };
    std::vector<kv::zip::StoredFile> stored;
    stored.push_back({"pack.json", bytesOf(R"({"id": ")" + id +
                                           R"(", "name": "Bench", "version": "1", "author": "A", "license": "L"})")});
    for (int i = 1; i < files; ++i) {
        std::string const n = std::to_string(i);
        if (i % 10 == 0)
            stored.push_back({"modules/m" + n + ".json",
                              bytesOf(R"({"id": ")" + id + ".m" + n + R"(", "name": "M", "base": "core.utility.gain"})")});
        else
            stored.push_back({"irs/r" + n + ".wav", std::vector<std::byte>(4096, std::byte{1})});
    }
    return *kv::zip::writeStored(stored);
}

// A 300-file pack installed while the main thread ticks every 33 ms, playing the default
// session. Argument 1 (the install as it was) installs inside one tick, so both ways run
// in one program; "worstMs" is the longest main-thread call (tick, or the install's
// finishing reload), "installMs" the time until the pack's modules are registered.
void engineTickDuringInstall(benchmark::State& state) {
    bool const inTick = state.range(0) != 0;
    fs::path const& packs = packsOf(0);
    kv::EngineOptions options;
    options.packsFolder = packs;
    options.packRescanSeconds = 2.0;
    kv::Engine engine(kv::ModuleRegistry::withBuiltIns(), options);
    engine.prepare(48000.0, 64, 2, 2);
    double worst = 0.0, installs = 0.0;
    std::uint64_t round = 0;
    auto const timed = [&worst](auto&& call) {
        auto const start = std::chrono::steady_clock::now();
        call();
        std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
        worst = std::max(worst, took.count() * 1e3);
    };
    for (auto _ : state) {
        std::string const id = "bench" + std::to_string(round++);
        std::vector<std::byte> archive = packArchive(id, 300);
        auto const start = std::chrono::steady_clock::now();
        if (inTick) {
            timed([&] { benchmark::DoNotOptimize(engine.installPack(archive, {}).error.empty()); });
        } else {
            std::shared_ptr<kv::PendingInstall> const pending = engine.startInstall(std::move(archive), {}, nullptr);
            while (!pending->done.load(std::memory_order_acquire)) {
                timed([&] { engine.update(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
            timed([&] { benchmark::DoNotOptimize(engine.finishInstall(*pending).error.empty()); });
        }
        std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        installs += took.count() * 1e3;
        if (engine.modules().find(id + ".m10") == nullptr) state.SkipWithError("the pack was not installed");
        state.PauseTiming();
        std::error_code ignored;
        fs::remove_all(packs / id, ignored);
        engine.reloadPacks();
        state.ResumeTiming();
    }
    state.counters["worstMs"] = worst;
    state.counters["installMs"] = installs / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(engineTickDuringInstall)
    ->Name("Engine/TickDuringPackInstall")
    ->ArgName("inTick")
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(engineTickWithPacks)
    ->Name("Engine/TickWithPacksFolder")
    ->ArgNames({"entries", "inTick"})
    ->Args({40000, 1})
    ->Args({40000, 0})
    ->Args({40000, 1})
    ->Args({40000, 0})
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(packsFingerprint)->Name("Pack/Fingerprint")->Arg(2000)->Arg(40000)->Unit(benchmark::kMillisecond);
