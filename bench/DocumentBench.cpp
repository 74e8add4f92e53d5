#include "kv/base/Json.h"
#include "kv/document/Document.h"
#include "kv/session/Session.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr std::size_t maxTracks = 8;

// A full session: 8 tracks of 20 nodes, each node with a handful of parameters, all
// chained from input to output.
kv::json bigSession() {
    kv::json session = kv::session::makeDefault();
    session["tracks"] = kv::json::array();
    for (std::size_t t = 0; t < maxTracks; ++t) {
        kv::json track = kv::session::makeTrack("track-" + std::to_string(t + 1), "Track");
        kv::json& rig = track["rig"];
        rig["connections"] = kv::json::array();
        std::string previous = "input";
        for (int n = 0; n < 20; ++n) {
            std::string const id = "node-" + std::to_string(n);
            rig["nodes"].push_back({{"id", id},
                                    {"module", "core.gain"},
                                    {"bypass", false},
                                    {"params", {{"gain", 0.0}, {"tone", 0.5}, {"mix", 1.0}, {"mode", 2}}}});
            rig["connections"].push_back({{"from", previous}, {"to", id}});
            previous = id;
        }
        rig["connections"].push_back({{"from", previous}, {"to", "output"}});
        session["tracks"].push_back(std::move(track));
    }
    return session;
}

// Options as the engine sets them: the session's patterns and its validator, which
// runs over the whole session on every commit and undo.
kv::DocumentOptions engineOptions() {
    kv::DocumentOptions options;
    options.notUndoable = kv::session::notUndoable();
    options.validator = [](kv::json const& root) { return kv::session::validate(root, maxTracks); };
    return options;
}

// One knob edit and its undo per iteration: items are commit-and-undo pairs.
void documentCommitAndUndo(benchmark::State& state) {
    kv::Document document(bigSession(), engineOptions());
    auto subscription =
        document.subscribe([](kv::Change const& change) { benchmark::DoNotOptimize(change.label); });
    kv::Transaction edit;
    edit.label = "Gain";
    edit.set("/tracks/5/rig/nodes/13/params/gain", 0.25);
    for (auto _ : state) {
        auto const error = document.commit(edit);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(document.undo());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(documentCommitAndUndo)->Name("Document/CommitAndUndo");

// The same edit while a knob is dragged: every commit merges into one undo step.
void documentCommitMerging(benchmark::State& state) {
    kv::Document document(bigSession(), engineOptions());
    kv::Transaction edit;
    edit.label = "Gain";
    edit.set("/tracks/5/rig/nodes/13/params/gain", 0.0);
    double value = 0.0;
    for (auto _ : state) {
        value = value < 1.0 ? value + 0.001 : 0.0;
        edit.operations[0].value = value;
        auto const error = document.commit(edit);
        benchmark::DoNotOptimize(error);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(documentCommitMerging)->Name("Document/CommitMerging");

// The validator alone, to show its share of each commit.
void sessionValidate(benchmark::State& state) {
    kv::json const session = bigSession();
    for (auto _ : state) benchmark::DoNotOptimize(kv::session::validate(session, maxTracks));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(sessionValidate)->Name("Document/SessionValidate");

}  // namespace
