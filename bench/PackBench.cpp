#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "kv/pack/Scan.h"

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

}  // namespace

BENCHMARK(packsFingerprint)->Name("Pack/Fingerprint")->Arg(2000)->Arg(40000)->Unit(benchmark::kMillisecond);
