/*
 * Plays compiled graphs on the audio thread and moves from one to the next when a new one arrives.
 * The control thread owns the graphs and frees them; plain pointers travel to the audio thread
 * through the incoming ring and come back through returned. For each piece of audio, the runtime
 * starts a waiting change, runs the current graph, adds the tail of an outgoing one, and ends
 * changes whose ramps are done. prepare and startFresh reset both sides, so the audio thread must
 * be stopped when they are called.
 */
#include "kv/engine/GraphRuntime.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Silence.h"
#include "kv/base/DenormalGuard.h"

namespace kv {

namespace {

// Dropping the graph pointers leaks nothing, because graphs still owns what they point to.
template <typename T>
void drain(detail::SpscRing<T>& ring) noexcept {
    T ignored{};
    while (ring.tryPop(ignored)) {
    }
}

}  // namespace

// Control thread

GraphRuntime::GraphRuntime() = default;

GraphRuntime::~GraphRuntime() = default;

// Frees no graph. prepare and startFresh call it first, so that no pointer remains to a graph they
// are about to destroy.
void GraphRuntime::forgetAudioSide() noexcept {
    // The audio side is stopped and may come back on another thread: the control thread
    // empties both rings, then they choose their producer and consumer afresh.
    incoming.resetRoles();
    returned.resetRoles();
    drain(incoming);
    drain(returned);
    incoming.resetRoles();
    returned.resetRoles();
    pending = nullptr;
    current = nullptr;
    currentPlayed = false;
    swapTo = nullptr;
    outgoing = nullptr;
    spare.fill(nullptr);
}

// Destroys every graph, so the output is silent until a new one is submitted, and submit accepts
// only graphs compiled for this spec.
void GraphRuntime::prepare(ProcessSpec const& newSpec) {
    forgetAudioSide();
    graphs.clear();
    spec = newSpec;
    // Clamped before the cast, since a negative rate has no meaningful unsigned value.
    fadeFrames = static_cast<std::uint64_t>(std::max(0.0, std::round(spec.sampleRate * fadeSeconds)));
    for (LinearRamp* ramp : {&gain, &tailIn, &tailOut}) *ramp = LinearRamp{.length = fadeFrames};
    tailBudget = 0;
    quietFrames = 0;
    settled.store(nullptr, std::memory_order_release);
    // The working buffers get their full size here, so that the audio thread need not allocate
    // them.
    inputCopy.setSize(spec.inputChannels, spec.maxBlockFrames);
    tailInput.setSize(spec.inputChannels, spec.maxBlockFrames);
    tailOutput.setSize(spec.outputChannels, spec.maxBlockFrames);
    changing.store(false, std::memory_order_relaxed);
}

// Goes on with the graph submitted last, which stands at the end of graphs, even if it never
// reached the audio thread. The older ones are freed.
void GraphRuntime::startFresh() {
    forgetAudioSide();
    if (!graphs.empty()) graphs.erase(graphs.begin(), graphs.end() - 1);
    if (!graphs.empty()) {
        current = graphs.back().get();
        current->reset();
        // Full level at once: the audio side was stopped, so there is no running sound to fade
        // from.
        gain.jumpTo(1.0f);
        latency.store(current->latency, std::memory_order_relaxed);
    } else {
        gain.jumpTo(0.0f);
        latency.store(0, std::memory_order_relaxed);
    }
    for (LinearRamp* ramp : {&tailIn, &tailOut}) ramp->jumpTo(0.0f);
    changing.store(false, std::memory_order_relaxed);
    settled.store(current, std::memory_order_release);
}

void GraphRuntime::resetAudio() noexcept {
    for (CompiledGraph* graph : {current, swapTo, outgoing})
        if (graph != nullptr) graph->reset();
}

// Ignores a pointer that graphs does not hold. It destroys the graph, so it belongs on the control
// thread.
void GraphRuntime::freeGraph(CompiledGraph const* graph) {
    auto const found = std::find_if(graphs.begin(), graphs.end(),
                                    [graph](auto const& owned) { return owned.get() == graph; });
    if (found != graphs.end()) graphs.erase(found);
}

// On false the caller still owns the graph; on true its pointer is left empty. The graph may stay
// pending until a later collect finds the incoming ring empty, so collect has to be called again
// from time to time.
bool GraphRuntime::submit(std::unique_ptr<CompiledGraph>& graph) {
    if (!graph || !(graph->spec == spec)) return false;
    if (pending != nullptr) {
        // It never reached the audio thread: the newer graph replaces it unheard.
        freeGraph(pending);
        pending = nullptr;
    }
    // Read before the move on the next line empties the pointer.
    pending = graph.get();
    graphs.push_back(std::move(graph));
    collect();
    return true;
}

void GraphRuntime::collect() {
    CompiledGraph* graph = nullptr;
    while (returned.tryPop(graph)) freeGraph(graph);
    // Only into an empty ring: `incoming` then never holds more than one graph, and a
    // graph submitted meanwhile replaces the pending one instead of queueing behind it.
    if (pending != nullptr && incoming.size() == 0 && incoming.tryPush(pending)) pending = nullptr;
}

// Audio thread

void GraphRuntime::process(ConstAudioBlock input, AudioBlock output, std::span<MidiEvent const> midi,
                           Transport const& transport) noexcept {
    DenormalGuard guard;
    if (output.frameCount == 0) return;
    // Longer blocks are cut to what the buffers hold: 1200 frames with a limit of 512 give pieces
    // of 512, 512 and 176. The lower bound of 1 keeps the loop moving.
    std::uint64_t const pieceFrames = std::max<std::uint64_t>(spec.maxBlockFrames, 1);
    for (std::uint64_t d = 0; d < output.frameCount; d += pieceFrames) {
        std::uint64_t const n = std::min(pieceFrames, output.frameCount - d);

        std::uint64_t events = 0;
        for (MidiEvent const& event : midi) {
            // With pieces of 512, an event at frame 700 falls in the second one and gets offset
            // 188. Once midiPiece is full, the remaining events of that piece are dropped.
            if (event.frameOffset < d || event.frameOffset >= d + n) continue;
            if (events == maxMidiPerPiece) break;
            MidiEvent rebased = event;
            rebased.frameOffset = static_cast<std::uint32_t>(event.frameOffset - d);
            midiPiece[events++] = rebased;
        }

        Transport piece = transport;
        // At 120 beats per minute and 48000 Hz, the piece at d = 512 starts about 0.0213 beats
        // later. A rate of zero leaves the beat alone instead of dividing by it.
        piece.samplePosition += static_cast<std::int64_t>(d);
        if (spec.sampleRate > 0.0)
            piece.beatPosition += transport.tempoBpm / 60.0 * static_cast<double>(d) / spec.sampleRate;

        // The input may be shorter than the output: of 600 frames, the second piece of 512 gets 88
        // and the third gets none.
        std::uint64_t const inputStart = std::min(input.frameCount, d);
        std::uint64_t const inputFrames = std::min(input.frameCount - inputStart, n);
        ConstAudioBlock const inputPiece{input.channelPointers, input.channelCount,
                                         input.startFrame + inputStart, inputFrames};
        processPiece(inputPiece, output.subBlock(d, n), std::span<MidiEvent const>(midiPiece.data(), events),
                     piece);
    }
}

// Takes at most maxBlockFrames frames, as process cuts them. Changes start before a graph runs and
// end after the last has run, so the graph pointers hold still in between.
void GraphRuntime::processPiece(ConstAudioBlock input, AudioBlock output, std::span<MidiEvent const> midi,
                                Transport const& transport) noexcept {
    std::uint64_t const n = output.frameCount;
    startNextChange();

    // The graphs get the channel count they were compiled for: missing channels and frames are
    // silent, extra channels are dropped. The copy also serves the tail below, when output may
    // already have overwritten an input that shares its memory.
    std::uint64_t const m = std::min(inputCopy.frameCount(), n);
    detail::silence(inputCopy.channels.data(), inputCopy.channelCount(), 0, m);
    std::uint64_t const copied = std::min(input.channelCount, inputCopy.channelCount());
    std::uint64_t const copyFrames = std::min(input.frameCount, m);
    for (std::uint64_t c = 0; c < copied; ++c)
        std::memcpy(inputCopy.channel(c), input.channel(c), copyFrames * sizeof(float));
    ConstAudioBlock const pieceInput{const_cast<float const* const*>(inputCopy.channels.data()),
                                     inputCopy.channelCount(), 0, m};

    if (current != nullptr) {
        current->process(pieceInput, output, midi, transport);
        currentPlayed = true;
        applyRamp(gain, output.channelPointers, output.channelCount, output.startFrame, n);
    } else {
        detail::silence(output.channelPointers, output.channelCount, output.startFrame, n);
    }

    // The old graph runs beside the new one on an input that fades away, so that only what already
    // rings goes on. startNextChange allows this only if the two share no instance; a shared one
    // would process the same piece twice.
    if (outgoing != nullptr) {
        std::uint64_t const copyChannels = std::min(inputCopy.channelCount(), tailInput.channelCount());
        std::uint64_t const tailFrames = std::min(m, tailInput.frameCount());
        for (std::uint64_t c = 0; c < copyChannels; ++c)
            std::memcpy(tailInput.channel(c), inputCopy.channel(c), tailFrames * sizeof(float));
        std::uint64_t const k = std::min(tailInput.frameCount(), n);
        applyRamp(tailIn, tailInput.channels.data(), tailInput.channelCount(), 0, k);
        std::uint64_t const j = std::min(tailOutput.frameCount(), n);
        outgoing->process(ConstAudioBlock{const_cast<float const* const*>(tailInput.channels.data()),
                                          tailInput.channelCount(), 0, k},
                          AudioBlock{tailOutput.channels.data(), tailOutput.channelCount(), 0, j}, midi,
                          transport);
        applyRamp(tailOut, tailOutput.channels.data(), tailOutput.channelCount(), 0, j);
        std::uint64_t const mixed = std::min(tailOutput.channelCount(), output.channelCount);
        float peak = 0.0f;
        bool unknown = false;
        for (std::uint64_t c = 0; c < tailOutput.channelCount(); ++c) {
            float const* tail = tailOutput.channel(c);
            for (std::uint64_t i = 0; i < j; ++i) {
                float const level = std::abs(tail[i]);
                // std::max keeps the old peak when compared with NaN, so the peak alone would miss
                // it.
                if (std::isnan(level)) unknown = true;
                peak = std::max(peak, level);
            }
            if (c < mixed) {
                float* out = output.channel(c);
                for (std::uint64_t i = 0; i < j; ++i) out[i] += tail[i];
            }
        }
        // A NaN tail is never taken for quiet.
        if (tailOutput.channelCount() == 0 || (!unknown && peak < quietLevel))
            quietFrames += n;
        else
            quietFrames = 0;
        // Limited to what is left, since the unsigned budget would otherwise wrap around.
        tailBudget -= std::min(tailBudget, n);
    }

    finishChanges();
}

// A graph that runs like the current one takes over at once, one that shares instances waits for a
// fade-out, and another kind fades in while the old graph rings out. A graph that arrives during
// either fade stays in the ring until that change is over.
void GraphRuntime::startNextChange() noexcept {
    if (swapTo != nullptr) return;  // a fade-out-and-swap is running
    if (outgoing != nullptr) {
        // A newer graph waits: cut the running tail short so that it can follow.
        if (incoming.size() != 0 && !tailOut.running() && tailOut.target != 0.0f) tailOut.rampTo(0.0f);
        return;
    }
    CompiledGraph* next = nullptr;
    CompiledGraph* taken = nullptr;
    while (incoming.tryPop(taken)) {
        if (next != nullptr) giveBack(next);
        next = taken;
    }
    if (next == nullptr) return;

    if (current != nullptr && next->runsLike(*current)) {
        follow(next);
        return;
    }
    // A graph replaced before its first piece has no sound to fade out. giveBack also clears
    // current, so both branches below are passed over and the new graph simply fades in.
    if (current != nullptr && !currentPlayed) giveBack(current);
    if (current != nullptr && sharesInstances(*current, *next)) {
        // Never two graphs on one instance: fade out, swap, fade in.
        swapTo = next;
        gain.retarget(0.0f);
        return;
    }
    if (current != nullptr) {
        outgoing = current;
        tailIn.current = 1.0f;
        tailIn.rampTo(0.0f);
        tailOut.jumpTo(gain.value());  // the level heard now
        double const tail = std::min(maxTailSeconds, outgoing->tail);
        if (!(tail > 0.0)) tailOut.retarget(0.0f);
        // A tail of 2 seconds at 48000 Hz allows 96000 frames, if maxTailSeconds permits it, plus
        // one fade. Without a tail, only the fade is left.
        tailBudget = (tail > 0.0 ? static_cast<std::uint64_t>(tail * spec.sampleRate) : 0) + fadeFrames;
        quietFrames = 0;
    }
    current = next;
    // Must come after tailOut has taken over the old gain, which may have been in the middle of a
    // fade-in.
    gain.current = 0.0f;
    gain.rampTo(1.0f);
    latency.store(current->latency, std::memory_order_relaxed);
}

void GraphRuntime::finishChanges() noexcept {
    // At zero gain the swap is not heard. The fade-in begins with the next piece.
    if (swapTo != nullptr && !gain.running() && gain.target == 0.0f) {
        if (current != nullptr) giveBack(current);
        current = swapTo;
        swapTo = nullptr;
        gain.retarget(1.0f);
        latency.store(current->latency, std::memory_order_relaxed);
    }
    if (outgoing != nullptr) {
        // The target is checked as well, because a tail held at a steady level has no running ramp
        // either.
        bool const cutOff = !tailOut.running() && tailOut.target == 0.0f;
        bool const spent = tailBudget == 0;
        // Quiet only counts once the old graph's input has faded out.
        bool const quiet =
            !tailIn.running() && static_cast<double>(quietFrames) >= quietSeconds * spec.sampleRate;
        if (cutOff || spent || quiet) giveBack(outgoing);
    }
    // Graphs that found the returned ring full are tried again after each piece.
    for (CompiledGraph*& slot : spare) {
        if (slot == nullptr) continue;
        if (returned.tryPush(slot)) slot = nullptr;
    }
    bool const changingNow = swapTo != nullptr || outgoing != nullptr || gain.running();
    changing.store(changingNow, std::memory_order_relaxed);
    // Null while a change is under way, so a reader sees a graph here only once it plays alone and
    // at rest.
    settled.store(changingNow ? nullptr : current, std::memory_order_release);
}

void GraphRuntime::follow(CompiledGraph* next) noexcept {
    // The same instances on the same paths: the sound goes on as if nothing changed, so a
    // fade would only make a hole. The gain and any change under way stay as they are.
    next->continueFrom(*current);
    // The old graph must not be used after this, since the control thread may free it at any
    // moment; continueFrom therefore comes first.
    giveBack(current);
    current = next;
    latency.store(current->latency, std::memory_order_relaxed);
}

// Clears the caller's pointer whether or not the ring had room, so code that still needs the graph
// must use it before the call.
void GraphRuntime::giveBack(CompiledGraph*& graph) noexcept {
    if (!returned.tryPush(graph)) {
        // Parked until `returned` has room; with every slot taken the pointer is dropped
        // and the graph stays owned until the next prepare, startFresh or destruction.
        for (CompiledGraph*& slot : spare) {
            if (slot != nullptr) continue;
            slot = graph;
            break;
        }
    }
    graph = nullptr;
}

// Looks at all graphs still owned, including a pending one and those waiting in the returned ring,
// so the answer can stay true until collect has freed them.
bool GraphRuntime::reaches(CompiledGraph const& graph) const noexcept {
    for (auto const& owned : graphs)
        if (owned.get() != &graph && sharesInstances(*owned, graph)) return true;
    return false;
}

// Compares the instances themselves, not node ids. compileGraph makes two graphs share one when it
// carries a node over from the previous graph.
bool GraphRuntime::sharesInstances(CompiledGraph const& a, CompiledGraph const& b) noexcept {
    for (CompiledGraph::NodeInstance const& x : a.nodes)
        for (CompiledGraph::NodeInstance const& y : b.nodes)
            if (x.instance == y.instance) return true;
    return false;
}

}  // namespace kv
