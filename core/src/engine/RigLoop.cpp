/*
 * Looks for a loop in a rig's connections with a depth-first walk that keeps its own path instead
 * of recursing. Ids become numbers and connections become lists of targets; walkFrom then runs
 * from the input terminal and after that from each node still unseen. The walks share their marks,
 * so a node is entered once at most.
 */
#include "kv/engine/RigLoop.h"

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/engine/GraphCompiler.h"

namespace kv {

std::optional<RigLoop> findLoop(Rig const& rig) {
    // Node numbers: rig nodes 0 to N-1 (the first of a repeated id), the input terminal N.
    std::uint64_t const count = rig.nodes.size();
    std::map<std::string_view, std::uint64_t> numbers;
    for (std::uint64_t n = 0; n < count; ++n) numbers.emplace(rig.nodes[n].id, n);
    auto const numberOf = [&](std::string_view id) -> std::optional<std::uint64_t> {
        if (id == rigInput) return count;
        auto const found = numbers.find(id);
        return found == numbers.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
    };
    std::vector<std::vector<std::uint64_t>> outgoing(count + 1);
    for (RigConnection const& connection : rig.connections) {
        std::optional<std::uint64_t> const from = numberOf(connection.from);
        std::optional<std::uint64_t> const to = numberOf(connection.to);
        // Connections with an unknown end are dropped, and so are those into the input terminal:
        // no loop can then close on N, which has no entry in rig.nodes.
        if (from && to && *to != count) outgoing[*from].push_back(*to);
    }

    enum class Mark : std::uint8_t { unseen, onPath, done };
    std::vector<Mark> marks(count + 1, Mark::unseen);
    // The walk's path: each node with the place of the next connection it follows.
    std::vector<std::pair<std::uint64_t, std::size_t>> path;
    auto const walkFrom = [&](std::uint64_t start) -> std::optional<RigLoop> {
        marks[start] = Mark::onPath;
        path.emplace_back(start, 0);
        while (!path.empty()) {
            auto& [node, next] = path.back();
            if (next == outgoing[node].size()) {
                marks[node] = Mark::done;
                path.pop_back();
                continue;
            }
            // `next` has to move on before the push below, which may reallocate `path` and leave
            // both references dangling.
            std::uint64_t const target = outgoing[node][next++];
            // With A to B, B to C and C to A, the walk from A reaches C, finds A still on the path
            // and returns {C, A}. A target marked done, as where two branches meet again, is no
            // loop.
            if (marks[target] == Mark::onPath) return RigLoop{rig.nodes[node].id, rig.nodes[target].id};
            if (marks[target] == Mark::unseen) {
                marks[target] = Mark::onPath;
                path.emplace_back(target, 0);
            }
        }
        return std::nullopt;
    };
    if (std::optional<RigLoop> loop = walkFrom(count)) return loop;
    for (std::uint64_t n = 0; n < count; ++n)
        if (marks[n] == Mark::unseen)
            if (std::optional<RigLoop> loop = walkFrom(n)) return loop;
    return std::nullopt;
}

}  // namespace kv
