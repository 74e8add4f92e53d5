#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/ProcessSpec.h"
#include "kv/base/Transport.h"
#include "kv/module/ModuleInstance.h"

namespace kv {

/// A delay line that holds every channel back by exactly `length` samples; lines up a
/// short path with a longer, latent one. Sized by the graph compiler; run by the graph.
struct FixedDelay {
    AudioBuffer ring;            ///< channels × length
    std::uint64_t length = 0;    ///< samples
    std::uint64_t position = 0;  ///< next ring index, 0 to length - 1
};

/// One track's rig made runnable for one ProcessSpec: the instances of its live nodes,
/// the order to call them in, where each call reads from, and the buffers and delay
/// lines, all allocated by the compiler. Owned alone (by a compile result, then by the
/// track's GraphRuntime) and never copied; module instances are shared with any later
/// graph that reuses them, so an instance dies with the last graph that holds it.
///
/// Threads: built on the control thread; `process` on the audio thread, one thread at a
/// time. `instance` may run on the control thread while the audio thread processes (it
/// reads only `nodes`, fixed after compiling). `reset` only while nothing processes.
class CompiledGraph {
public:
    static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

    struct NodeInstance {
        std::string id;
        std::string module;
        std::shared_ptr<ModuleInstance> instance;
    };

    /// Audio mixed into a destination: `channels` channels of a buffer from
    /// `firstChannel`, optionally through a delay line, onto `destChannels` channels
    /// from `destFirst`. One channel spreads to all; many into one are averaged.
    struct Source {
        std::uint64_t buffer = 0;
        std::uint64_t firstChannel = 0;
        std::uint64_t channels = 0;
        std::uint64_t delay = none;
        std::uint64_t destFirst = 0;
        std::uint64_t destChannels = 0;
    };

    /// One module call, in place in `buffer`.
    struct Step {
        ModuleInstance* instance = nullptr;  ///< borrowed from the matching entry of `nodes`
        std::uint64_t buffer = 0;
        std::uint64_t inputChannels = 0;   ///< input buses × channels per bus
        std::uint64_t outputChannels = 0;  ///< output buses × channels per bus
        std::vector<Source> sources;       ///< mixed into the buffer before the call
        bool inPlace = false;              ///< the buffer already holds the input
        bool takesMidi = false;
    };

    CompiledGraph() = default;
    CompiledGraph(CompiledGraph const&) = delete;
    CompiledGraph& operator=(CompiledGraph const&) = delete;
    /// Steps go before the node instances they point at (members die in reverse order).
    ~CompiledGraph() = default;

    // Control thread.

    /// The instance of the first live node with this id, or empty. Linear search.
    std::shared_ptr<ModuleInstance> instance(std::string_view id) const;

    /// Forgets audio in flight: clears the delay lines and resets every step's instance.
    /// Only while no thread processes this graph.
    void reset() noexcept;

    // Audio thread: no allocation, locks or waits.

    /// Runs one block of at most `spec.maxBlockFrames` frames (the shortest of input,
    /// output and that limit); output frames past that are left as they were.
    void process(ConstAudioBlock input, AudioBlock output, std::span<MidiEvent const> events,
                 Transport const& transport) noexcept;

    /// Adds the sources into the destination block (see Source).
    void gather(std::span<Source const> sources, AudioBlock destination) noexcept;

    /// Whether this graph processes exactly as `other`: the same instances called in the
    /// same order from the same sources into the same outputs, through delay lines of the
    /// same lengths. Then one may follow the other at a block boundary without a fade.
    bool runsLike(CompiledGraph const& other) const noexcept;
    /// Takes over the audio in flight in the delay lines of a graph that `runsLike` this
    /// one, so that the hand-over loses no sample.
    void continueFrom(CompiledGraph const& other) noexcept;

    ProcessSpec spec;
    std::vector<NodeInstance> nodes;   ///< live nodes in processing order
    std::vector<Step> steps;           ///< one per entry of `nodes`, same order
    std::vector<Source> outputs;       ///< mixed into the output block
    std::vector<AudioBuffer> buffers;  ///< each width × maxBlockFrames
    std::vector<FixedDelay> delays;
    AudioBuffer scratch;  ///< width × maxBlockFrames; a delayed source on its way to the mix
    std::uint64_t inputBuffer = 0;
    std::uint64_t latency = 0;  ///< samples: the longest path from input to output
    double tail = 0.0;          ///< seconds: the longest tail of any instance
};

}  // namespace kv
