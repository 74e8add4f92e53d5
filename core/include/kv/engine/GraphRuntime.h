#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/ProcessSpec.h"
#include "kv/base/SpscRing.h"
#include "kv/base/Transport.h"
#include "kv/engine/CompiledGraph.h"
#include "kv/module/LinearRamp.h"

namespace kv {

/// Runs one track's compiled graphs on the audio thread and changes between them while
/// audio runs, without locks and without the audio thread allocating or freeing:
/// - a new graph that processes exactly as the current one (the same rig compiled again,
///   say a preset loaded over its own copy) follows it at the next piece, without a fade;
/// - another new graph that shares a module instance with the current one (the compiler
///   kept an unchanged node) is swapped in after a 10 ms fade to silence and faded up
///   over 10 ms, so that no instance ever runs in two graphs at once;
/// - any other new graph fades in over 10 ms while the old one keeps running as the
///   outgoing graph: its input fades out over 10 ms and its output rings on until its
///   tail has died away (at most 10 s), so an edit does not cut off a reverb;
/// - a graph made current by startFresh that has not played a frame yet gives way to a
///   newer one at once, as if there were none: nothing of it was heard, so nothing fades
///   and it never plays the first block's notes.
/// One runtime per engine track, living as long as the engine.
///
/// Threads and ownership:
/// - control thread: constructor, destructor, prepare, startFresh, submit, collect, and
///   reads of latencySamples, isChanging and newestGraph. prepare and startFresh touch
///   the audio side and run only while the audio thread is not in process;
/// - audio thread: process and what it calls.
/// Every graph is owned by `graphs` on the control thread from submit until it is
/// freed; the audio thread holds plain pointers (current, swapTo, outgoing, ring slots,
/// spare slots) and hands each retired graph back through `returned`. Graphs cross only
/// through the two rings (release on the write index pairs with acquire on the reader's
/// side). Only the control thread writes `pending` and `graphs`; only the audio thread
/// writes the pointers, ramps, counters and spare slots.
class GraphRuntime {
public:
    static constexpr std::uint64_t maxMidiPerPiece = 1024;
    static constexpr std::uint64_t spareSlots = 8;
    static constexpr double fadeSeconds = 0.01;
    static constexpr double maxTailSeconds = 10.0;
    static constexpr float quietLevel = 1e-4f;
    static constexpr double quietSeconds = 0.05;

    GraphRuntime();
    GraphRuntime(GraphRuntime const&) = delete;
    GraphRuntime& operator=(GraphRuntime const&) = delete;
    /// Frees every graph; the audio thread must no longer call process.
    ~GraphRuntime();

    // Control thread.

    /// Forgets every graph and takes a new spec; fades become sample rate × 10 ms.
    /// Only while the audio thread is not in process. Allocates.
    void prepare(ProcessSpec const& newSpec);

    /// Keeps only the newest graph and makes it current at full gain, reset, with no
    /// fade: for offline rendering, where it must be heard from the first sample. Only
    /// while the audio thread is not in process.
    void startFresh();

    /// Hands over a new graph. Refuses (returns false, the caller's pointer still owns
    /// it) an empty pointer or a graph compiled for another spec. A graph submitted
    /// while an earlier one still waits replaces that one, which is freed unheard.
    bool submit(std::unique_ptr<CompiledGraph>& graph);
    bool submit(std::unique_ptr<CompiledGraph>&& graph) { return submit(graph); }

    /// Frees the graphs the audio thread handed back, then offers a waiting graph.
    void collect();

    /// Latency in samples of the graph being heard (or about to be); relaxed.
    std::uint64_t latencySamples() const noexcept { return latency.load(std::memory_order_relaxed); }
    /// A fade, swap or outgoing tail is under way (says nothing of graphs still waiting).
    bool isChanging() const noexcept { return changing.load(std::memory_order_relaxed); }
    /// Whether the audio thread has made this graph current and ended every change: no
    /// fade, swap or outgoing tail. Unlike isChanging it cannot be read in the moment
    /// between the audio thread taking a graph and starting its change. Acquire.
    bool isSettledOn(CompiledGraph const* graph) const noexcept {
        return settled.load(std::memory_order_acquire) == graph;
    }
    /// A graph submitted and not yet taken by the audio thread.
    bool hasWaitingGraph() const noexcept { return pending != nullptr || incoming.size() != 0; }
    /// The newest graph submitted, or null.
    CompiledGraph const* newestGraph() const noexcept {
        return graphs.empty() ? nullptr : graphs.back().get();
    }
    /// Graphs owned and not yet freed.
    std::size_t graphCount() const noexcept { return graphs.size(); }
    /// Whether a graph it owns (so one the audio thread may be running) holds one of this
    /// graph's module instances.
    bool reaches(CompiledGraph const& graph) const noexcept;
    ProcessSpec const& processSpec() const noexcept { return spec; }
    std::uint64_t fadeLength() const noexcept { return fadeFrames; }

    // Audio thread: no allocation, locks or waits.

    /// Renders the output block's frames, in pieces of at most the prepared block size
    /// with MIDI offsets and the transport rebased per piece. Missing input is silence.
    void process(ConstAudioBlock input, AudioBlock output, std::span<MidiEvent const> midi,
                 Transport const& transport) noexcept;
    /// Between blocks: the graphs in use (current, fading in, ringing out) forget their
    /// audio; a change under way goes on from there, in silence.
    void resetAudio() noexcept;

private:
    void processPiece(ConstAudioBlock input, AudioBlock output, std::span<MidiEvent const> midi,
                      Transport const& transport) noexcept;
    void startNextChange() noexcept;
    void finishChanges() noexcept;
    void giveBack(CompiledGraph*& graph) noexcept;
    static bool sharesInstances(CompiledGraph const& a, CompiledGraph const& b) noexcept;
    /// Makes `next` current at once, in place of a graph it `runsLike`.
    void follow(CompiledGraph* next) noexcept;

    void forgetAudioSide() noexcept;
    void freeGraph(CompiledGraph const* graph);

    ProcessSpec spec;
    std::uint64_t fadeFrames = 0;
    std::vector<std::unique_ptr<CompiledGraph>> graphs;  // control thread
    CompiledGraph* pending = nullptr;                    // control thread
    detail::SpscRing<CompiledGraph*> incoming{2};        // control pushes, audio pops
    detail::SpscRing<CompiledGraph*> returned{64};       // audio pushes, control pops
    std::atomic<std::uint64_t> latency{0};
    std::atomic<bool> changing{false};
    /// `current` at the end of a piece without a change under way, else null; released
    /// by the audio thread. A graph it names is still owned: it can only be retired by a
    /// change, which clears this first, so the address is never a freed one reused.
    std::atomic<CompiledGraph const*> settled{nullptr};

    // Audio side.
    CompiledGraph* current = nullptr;
    /// `current` has played a piece since it was made current by startFresh.
    bool currentPlayed = false;
    LinearRamp gain;
    CompiledGraph* swapTo = nullptr;
    CompiledGraph* outgoing = nullptr;
    LinearRamp tailIn;
    LinearRamp tailOut;
    std::uint64_t tailBudget = 0;
    std::uint64_t quietFrames = 0;
    std::array<CompiledGraph*, spareSlots> spare{};
    AudioBuffer inputCopy;
    AudioBuffer tailInput;
    AudioBuffer tailOutput;
    std::array<MidiEvent, maxMidiPerPiece> midiPiece{};
};

}  // namespace kv
