#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::bench {

/// An engine with the built-in modules playing `session` at 48 kHz in blocks of `frames`
/// on two inputs and two outputs, its graphs already in place; null, with the benchmark
/// marked skipped, when the session is refused.
inline std::unique_ptr<Engine> playingEngine(benchmark::State& state, json const& session,
                                             std::uint64_t frames) {
    auto engine = std::make_unique<Engine>(ModuleRegistry::withBuiltIns(), EngineOptions{});
    if (engine->load(session)) {
        state.SkipWithError("the session was refused");
        return nullptr;
    }
    engine->prepare(48000.0, frames, 2, 2);
    engine->startFresh();
    return engine;
}

}  // namespace kv::bench
