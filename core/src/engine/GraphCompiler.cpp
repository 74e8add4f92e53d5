/*
 * Turns a rig of nodes and connections into a graph that GraphRuntime can play step by step.
 * compileGraph numbers the nodes, checks ids and wiring, sorts them into a processing order and
 * leaves out what cannot reach the output. It then creates or reuses module instances, lines up
 * latencies and assigns buffers. The passes share one table indexed by node number, and later ones
 * rely on what earlier ones wrote there. Problems are collected as text: some leave the result
 * without a graph, while others, such as a module that is not installed, come with a playable one.
 */
#include "kv/engine/GraphCompiler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <new>
#include <queue>
#include <set>
#include <tuple>

#include "kv/engine/Missing.h"
#include "kv/native/Text.h"

namespace kv {

namespace {

// A checked connection, in node numbers instead of ids. NodeTable refers to edges by their index
// in the edge list, so that list is only ever appended to.
struct Edge {
    std::uint64_t from = 0;
    std::uint64_t fromPort = 0;
    std::uint64_t to = 0;
    std::uint64_t toPort = 0;
};

// The size of a delay line, noted while the steps are planned. The lines are allocated at the end,
// and a Source names its line by the index here.
struct DelaySpec {
    std::uint64_t channels = 0;
    std::uint64_t length = 0;
};

/// Everything the compiler knows of one node number: rig nodes 0 to N-1, then the
/// input terminal N and the output terminal N+1.
struct NodeTable {
    ModuleFactory const* factory = nullptr;
    std::uint64_t inputBuses = 1;
    std::uint64_t outputBuses = 1;
    std::uint64_t inputChannels = 0;   // per bus
    std::uint64_t outputChannels = 0;  // per bus
    bool placeholder = false;
    // Indexes into the edge list, not node numbers.
    std::vector<std::uint64_t> incoming;
    std::vector<std::uint64_t> outgoing;
    // Delay in samples at the node's input, set by its slowest source, and at its output, with the
    // node's own latency added.
    std::uint64_t inputLatency = 0;
    std::uint64_t outputLatency = 0;
    // Reads of this node's output still to come, one for each edge to a live node. The buffer plan
    // counts it down to learn when the buffer is free.
    std::uint64_t consumers = 0;
    // Where this node leaves its output. It holds only once the node's step is planned, so readers
    // must be planned later.
    std::uint64_t buffer = 0;
    // Nodes that stay false are still checked for errors, but get no instance and no step.
    bool live = false;
    std::shared_ptr<ModuleInstance> instance;
};

/// The instance `previous` holds for this node, when it can carry over: same id, same
/// module, same definition, and a placeholder only ever stands for a placeholder.
std::shared_ptr<ModuleInstance> reusable(CompiledGraph const* previous, RigNode const& node,
                                         ModuleFactory const& factory, bool placeholder) {
    if (previous == nullptr) return {};
    for (CompiledGraph::NodeInstance const& entry : previous->nodes) {
        if (entry.id != node.id) continue;
        if (entry.module != node.module || !entry.instance) return {};
        if (entry.instance->holder() != factory.holder) return {};
        // A built-in module and the placeholder both have an empty definition, so the
        // definition alone would keep a stand-in after its module was installed.
        bool const wasPlaceholder = entry.instance->info().id == Missing::info.id;
        if (wasPlaceholder != placeholder) return {};
        return entry.instance;
    }
    return {};
}

// Writes the default to a parameter the rig does not name. Without that, a reused instance would
// keep the value of a setting that the new rig has dropped.
void setParameters(ModuleInstance& instance, RigNode const& node) {
    for (Param* param : instance.params()) {
        float value = param->defaultValue;
        // Bypass comes from the node's own flag, so an entry in params under the bypass id has no
        // effect.
        if (param == &instance.bypassParam()) {
            value = node.bypass ? 1.0f : 0.0f;
        } else if (auto const found = node.params.find(param->id); found != node.params.end()) {
            value = found->second;
        }
        // A NaN leaves the parameter as it was, which on a reused instance is the value from the
        // previous rig.
        if (std::isnan(value)) continue;
        param->setValue(value);
    }
}

}  // namespace

// The caller reads success from result.graph, not from problems, which can be filled in both
// cases. Instances taken from previous are shared, not copied, so the parameters set here also
// change in the previous graph if it is still playing.
CompileResult compileGraph(Rig const& rig, ModuleRegistry const& registry, ProcessSpec const& spec,
                           CompiledGraph const* previous) {
    CompileResult result;
    std::vector<std::string>& problems = result.problems;
    // The checks go on after a refusal, so that one run reports as much as it can before returning
    // without a graph.
    bool refused = false;

    // With 3 rig nodes the input terminal is number 3, the output terminal is 4, and the table has
    // 5 entries.
    std::uint64_t const count = rig.nodes.size();
    std::uint64_t const input = count;
    std::uint64_t const output = count + 1;
    std::vector<NodeTable> table(count + 2);

    // Ids and modules.
    std::map<std::string, std::uint64_t, std::less<>> names{{std::string(rigInput), input},
                                                            {std::string(rigOutput), output}};
    for (std::uint64_t i = 0; i < count; ++i) {
        RigNode const& node = rig.nodes[i];
        if (node.id.empty() || node.id == rigInput || node.id == rigOutput) {
            problems.push_back("node id " + native::inQuotes(node.id) +
                               " cannot be used; ids must be unique and not 'input' or 'output'");
            refused = true;
        } else if (!names.emplace(node.id, i).second) {
            // emplace kept the first node of this name, so the connections below are checked
            // against that one.
            problems.push_back("node id " + native::inQuotes(node.id) + " is used twice");
            refused = true;
        }
        NodeTable& entry = table[i];
        entry.factory = registry.find(node.module);
        if (entry.factory == nullptr) {
            std::string text =
                "node " + native::inQuotes(node.id) + " uses module " + native::inQuotes(node.module);
            if (!node.pack.empty()) text += " from the pack " + native::inQuotes(node.pack);
            problems.push_back(text + ", which is not installed; the sound passes through it");
            // A missing module does not refuse the rig. The placeholder's own bus and channel
            // counts are the ones the connections are checked against.
            entry.factory = &missingFactory();
            entry.placeholder = true;
        }
        ModuleInfo const& info = entry.factory->info;
        entry.inputBuses = info.inputBuses;
        entry.outputBuses = info.outputBuses;
        entry.inputChannels = info.inputChannels;
        entry.outputChannels = info.outputChannels;
    }
    // Terminals have no module, so only the side that carries sound gets channels. Their single
    // bus comes from the table's defaults.
    table[input].outputChannels = spec.inputChannels;
    table[output].inputChannels = spec.outputChannels;

    // Connections.
    std::vector<Edge> edges;
    // Keyed on nodes and ports, so two connections between the same nodes on different buses both
    // count.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> accepted;
    for (RigConnection const& connection : rig.connections) {
        std::string const label =
            "connection " + native::inQuotes(connection.from) + " to " + native::inQuotes(connection.to);
        auto const from = names.find(connection.from);
        auto const to = names.find(connection.to);
        if (from == names.end() || to == names.end()) {
            problems.push_back(label + " refers to a node that does not exist");
            refused = true;
            continue;
        }
        if (from->second == output || to->second == input) {
            problems.push_back(label + " runs backwards through a rig terminal");
            refused = true;
            continue;
        }
        if (from->second == to->second) {
            problems.push_back(label + " loops a node into itself");
            refused = true;
            continue;
        }
        NodeTable& source = table[from->second];
        NodeTable& target = table[to->second];
        // Ports count from 0: with 2 output buses, 0 and 1 pass and 2 is refused. Channel offsets
        // are later computed from the port without another check.
        if (connection.fromPort >= source.outputBuses) {
            problems.push_back(label + " leaves from output bus " + std::to_string(connection.fromPort) +
                               ", but " + native::inQuotes(connection.from) + " has " +
                               std::to_string(source.outputBuses));
            refused = true;
            continue;
        }
        if (connection.toPort >= target.inputBuses) {
            problems.push_back(label + " arrives at input bus " + std::to_string(connection.toPort) +
                               ", but " + native::inQuotes(connection.to) + " has " +
                               std::to_string(target.inputBuses));
            refused = true;
            continue;
        }
        auto const key = std::make_tuple(from->second, connection.fromPort, to->second, connection.toPort);
        if (!accepted.insert(key).second) continue;  // a repeat adds nothing
        source.outgoing.push_back(edges.size());
        target.incoming.push_back(edges.size());
        edges.push_back({from->second, connection.fromPort, to->second, connection.toPort});
    }
    if (refused) return result;

    // Processing order: of the ready nodes, always the smallest number first, so that the
    // order follows the rig's node order wherever the wiring allows.
    std::vector<std::uint64_t> waiting(count + 2);
    // A node is ready once all its incoming edges come from nodes already ordered. Two nodes wired
    // input to 1, 1 to 0 and 0 to output give the order 2, 1, 0, 3. The terminals have the highest
    // numbers, so a node without inputs runs before the input terminal is taken.
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> ready;
    for (std::uint64_t n = 0; n < count + 2; ++n) {
        waiting[n] = table[n].incoming.size();
        if (waiting[n] == 0) ready.push(n);
    }
    std::vector<std::uint64_t> order;
    order.reserve(count + 2);
    while (!ready.empty()) {
        std::uint64_t const n = ready.top();
        ready.pop();
        order.push_back(n);
        for (std::uint64_t e : table[n].outgoing)
            if (--waiting[edges[e].to] == 0) ready.push(edges[e].to);
    }
    // A node on a loop waits for itself and never becomes ready, so an order shorter than the
    // table means that the wiring has a loop.
    if (order.size() < count + 2) {
        for (std::uint64_t n = 0; n < count; ++n) {
            if (waiting[n] == 0) continue;
            problems.push_back("the connections form a loop through node " +
                               native::inQuotes(rig.nodes[n].id));
            break;
        }
        return result;
    }

    // Live nodes: those the output can be reached from.
    std::vector<std::uint64_t> stack{output};
    // Nodes are marked when pushed, so one with several live readers is visited once. Walking back
    // over incoming edges also makes every source of a live node live, which the passes below rely
    // on.
    table[output].live = true;
    while (!stack.empty()) {
        std::uint64_t const n = stack.back();
        stack.pop_back();
        for (std::uint64_t e : table[n].incoming) {
            NodeTable& source = table[edges[e].from];
            if (source.live) continue;
            source.live = true;
            stack.push_back(edges[e].from);
        }
    }

    auto graph = std::make_unique<CompiledGraph>();
    graph->spec = spec;
    // A reused instance is not prepared again, so any change of spec rules out reuse.
    bool const canReuse = previous != nullptr && previous->spec == spec;

    try {
        // Instances and parameters.
        for (std::uint64_t n : order) {
            if (n >= count || !table[n].live) continue;
            RigNode const& node = rig.nodes[n];
            NodeTable& entry = table[n];
            std::shared_ptr<ModuleInstance> instance =
                canReuse ? reusable(previous, node, *entry.factory, entry.placeholder) : nullptr;
            if (!instance) {
                std::unique_ptr<ModuleInstance> made =
                    entry.factory->create ? entry.factory->create() : nullptr;
                // Reached both when the factory has no create function and when create returns
                // null.
                if (!made) {
                    problems.push_back("node " + native::inQuotes(node.id) + " could not be created");
                    return result;
                }
                instance = std::move(made);
                // The channel counts cover all buses side by side: 2 input buses of 2 channels
                // make 4. A reused instance skips this step and so keeps its running state.
                instance->prepare({spec.sampleRate, spec.maxBlockFrames,
                                   entry.inputBuses * entry.inputChannels,
                                   entry.outputBuses * entry.outputChannels});
            }
            setParameters(*instance, node);
            // An unknown name is reported without refusing the rig. The placeholder is left out,
            // because the settings were meant for the module it stands for.
            if (!entry.placeholder)
                for (auto const& [name, value] : node.params)
                    if (instance->params().find(name) == nullptr)
                        problems.push_back("node " + native::inQuotes(node.id) + " has no parameter " +
                                           native::inQuotes(name));
            // GraphRuntime uses this to decide how long a replaced graph may ring on.
            graph->tail = std::max(graph->tail, instance->tailSeconds());
            entry.instance = instance;
            // This entry keeps the instance alive for the graph; the steps hold only plain
            // pointers to it.
            graph->nodes.push_back({node.id, node.module, std::move(instance)});
        }

        // Latency, and the width every buffer shares.
        std::uint64_t width = std::max<std::uint64_t>({spec.inputChannels, spec.outputChannels, 1});
        for (std::uint64_t n : order) {
            NodeTable& entry = table[n];
            if (n == input || !entry.live) continue;
            // Sources come earlier in the order, so their output latency is final here. Sources at
            // 0 and 64 samples give an input latency of 64; a module that adds 10 then has an
            // output latency of 74.
            for (std::uint64_t e : entry.incoming)
                entry.inputLatency = std::max(entry.inputLatency, table[edges[e].from].outputLatency);
            if (n == output) continue;
            entry.outputLatency = entry.inputLatency + entry.instance->latencySamples();
            width = std::max(
                {width, entry.inputBuses * entry.inputChannels, entry.outputBuses * entry.outputChannels});
        }
        graph->latency = table[output].inputLatency;

        for (NodeTable& entry : table) {
            if (!entry.live && &entry != &table[input]) continue;
            // The output terminal counts as a reader too, and no step takes that count away, so a
            // buffer the output needs is not handed to a later step.
            for (std::uint64_t e : entry.outgoing) entry.consumers += table[edges[e].to].live ? 1 : 0;
        }

        std::vector<DelaySpec> delaySpecs;
        // Describes each edge into node n as a range of channels in its source's buffer. Call it
        // once per node, because each call adds its own delay lines, and only after the node's
        // sources have their buffers.
        auto sourcesOf = [&](std::uint64_t n) {
            std::vector<CompiledGraph::Source> sources;
            NodeTable const& target = table[n];
            for (std::uint64_t e : target.incoming) {
                Edge const& edge = edges[e];
                NodeTable const& from = table[edge.from];
                CompiledGraph::Source source;
                source.buffer = from.buffer;
                // Buses lie side by side in a buffer: with 2 channels per bus, output bus 1 starts
                // at channel 2.
                source.firstChannel = edge.fromPort * from.outputChannels;
                source.channels = from.outputChannels;
                source.destFirst = edge.toPort * target.inputChannels;
                source.destChannels = target.inputChannels;
                // Early sources wait for the slowest one. With an input latency of 64, a source at
                // 0 gets a delay line of 64 samples and a source at 64 gets none.
                if (target.inputLatency != from.outputLatency) {
                    source.delay = delaySpecs.size();
                    delaySpecs.push_back({from.outputChannels, target.inputLatency - from.outputLatency});
                }
                sources.push_back(source);
            }
            return sources;
        };

        // Steps and the buffer plan: a buffer is free again once its last reader has
        // run, and a chain link with a single reader works in its producer's buffer.
        table[input].buffer = 0;
        graph->inputBuffer = 0;
        // Buffer 0 holds the rig's input, so the steps' own buffers start at 1.
        std::uint64_t nextBuffer = 1;
        std::vector<std::uint64_t> freeBuffers;
        for (std::uint64_t n : order) {
            NodeTable& entry = table[n];
            if (n >= count || !entry.live) continue;
            CompiledGraph::Step step;
            step.instance = entry.instance.get();
            step.inputChannels = entry.inputBuses * entry.inputChannels;
            step.outputChannels = entry.outputBuses * entry.outputChannels;
            step.takesMidi = entry.factory->info.midiInput;
            step.sources = sourcesOf(n);
            CompiledGraph::Source const* only = step.sources.size() == 1 ? &step.sources.front() : nullptr;
            std::uint64_t const producer = only != nullptr ? edges[entry.incoming.front()].from : 0;
            // In place works only if the buffer already holds the input just as the module expects
            // it, and nobody else still has to read it. When A and B both read the rig input, A
            // sees two readers and takes another buffer; B, now the last reader, can work in
            // buffer 0 itself.
            if (only != nullptr && only->delay == CompiledGraph::none && only->firstChannel == 0 &&
                only->destFirst == 0 && entry.inputBuses == 1 && only->channels == entry.inputChannels &&
                table[producer].consumers == 1) {
                step.inPlace = true;
                step.buffer = only->buffer;
                // The buffer has passed to this node, whose own readers now decide when it is
                // free.
                table[producer].consumers = 0;
            } else {
                // Chosen before the inputs are released, so it never is one of them.
                if (!freeBuffers.empty()) {
                    step.buffer = freeBuffers.back();
                    freeBuffers.pop_back();
                } else {
                    step.buffer = nextBuffer++;
                }
                // A source wired to two buses of this node was counted twice, so it is counted
                // down twice and released at the second edge.
                for (std::uint64_t e : entry.incoming) {
                    NodeTable& from = table[edges[e].from];
                    if (from.consumers > 0 && --from.consumers == 0) freeBuffers.push_back(from.buffer);
                }
            }
            entry.buffer = step.buffer;
            graph->steps.push_back(std::move(step));
        }
        // Must follow the steps, when every source has its buffer, and precede the allocation
        // below, since the output may need delay lines of its own.
        graph->outputs = sourcesOf(output);

        graph->buffers.resize(nextBuffer);
        for (AudioBuffer& buffer : graph->buffers) buffer.setSize(width, spec.maxBlockFrames);
        graph->scratch.setSize(width, spec.maxBlockFrames);
        graph->delays.resize(delaySpecs.size());
        for (std::size_t i = 0; i < delaySpecs.size(); ++i) {
            graph->delays[i].ring.setSize(delaySpecs[i].channels, delaySpecs[i].length);
            graph->delays[i].length = delaySpecs[i].length;
        }
    } catch (std::bad_alloc const&) {
        // A native module may report any latency; a delay line that cannot be had
        // refuses the rig rather than playing it out of line.
        problems.push_back("the rig needs more memory than is available");
        return result;
    }

    result.graph = std::move(graph);
    return result;
}

}  // namespace kv
