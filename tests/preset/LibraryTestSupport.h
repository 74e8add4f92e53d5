#pragma once

// Library folders, preset files and pool gates for the preset library's tests.

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TempFolder.h"
#include "kv/assets/AssetLocations.h"
#include "kv/base/Json.h"
#include "kv/base/WorkerPool.h"
#include "kv/preset/Library.h"

namespace kv::test::library {

/// A rig preset document named `name` with one node of `module`.
inline json presetDocument(std::string const& name, std::string const& module = "test.one") {
    return {{"format", 1},
            {"kind", "rig"},
            {"meta", {{"name", name}}},
            {"rig", {{"nodes", json::array({{{"id", "a"}, {"module", module}}})}}},
            {"assets", json::array()}};
}

inline void writePreset(std::filesystem::path const& file, std::string const& name) {
    writeFile(file, presetDocument(name).dump());
}

/// A user library, one pack and the factory content under one temporary folder (each
/// made only when a file is put there), and a folder outside all of them.
struct Folders {
    TempFolder temp;
    std::filesystem::path user = temp / "user";
    std::filesystem::path pack = temp / "pack";
    std::filesystem::path factory = temp / "factory";
    std::filesystem::path outside = temp / "outside";

    AssetLocations locations() const {
        AssetLocations result;
        result.userLibrary = user;
        result.packFolders = {pack};
        result.factoryFolder = factory;
        return result;
    }
};

/// A job that holds the pool's one worker until released, so the jobs queued behind it
/// wait however fast the machine is. Released at the latest when it ends, so a failed
/// test never leaves the pool waiting.
class Gate {
public:
    void hold(WorkerPool& pool) {
        pool.post([inner = inner] {
            inner->reached.set_value();
            inner->open.wait();
        });
    }
    void waitReached() { reached.wait(); }
    void release() {
        if (!released) inner->opening.set_value();
        released = true;
    }
    ~Gate() { release(); }

private:
    struct Inner {
        std::promise<void> opening;
        std::shared_future<void> open = opening.get_future().share();
        std::promise<void> reached;
    };
    std::shared_ptr<Inner> inner = std::make_shared<Inner>();
    std::future<void> reached = inner->reached.get_future();
    bool released = false;
};

/// Path and source of each entry, in order.
inline std::vector<std::pair<std::string, std::string>> listed(std::vector<preset::Entry> const& entries) {
    std::vector<std::pair<std::string, std::string>> result;
    for (preset::Entry const& entry : entries) result.emplace_back(entry.path, entry.source);
    return result;
}

}  // namespace kv::test::library
