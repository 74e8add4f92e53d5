#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv/engine/RigLoop.h"

namespace {

using kv::Rig;
using kv::RigConnection;
using kv::RigLoop;

/// A rig of nodes named by the ids given (all of one module) and the wires given.
Rig rigOf(std::vector<std::string> const& ids,
          std::vector<std::pair<std::string, std::string>> const& wires) {
    Rig rig;
    for (std::string const& id : ids) rig.nodes.push_back({id, "core.eq.parametric", {}, false, {}, {}});
    for (auto const& [from, to] : wires) rig.connections.push_back(RigConnection{from, to, 0, 0});
    return rig;
}

TEST(RigLoop, NamesTheNodeWhoseConnectionClosesTheLoop) {
    struct Case {
        char const* what;
        Rig rig;
        std::optional<RigLoop> loop;
    };
    std::vector<Case> const cases = {
        {"a chain", rigOf({"a", "b"}, {{"input", "a"}, {"a", "b"}, {"b", "output"}}), std::nullopt},
        {"two paths that meet again",
         rigOf({"a", "b", "c"}, {{"input", "a"}, {"input", "b"}, {"a", "c"}, {"b", "c"}, {"c", "output"}}),
         std::nullopt},
        {"a to b and back", rigOf({"a", "b"}, {{"input", "a"}, {"a", "b"}, {"b", "a"}, {"a", "output"}}),
         RigLoop{"b", "a"}},
        {"a node into itself", rigOf({"a"}, {{"input", "a"}, {"a", "a"}, {"a", "output"}}),
         RigLoop{"a", "a"}},
        // The compiler names c (the first node held up), which only hangs off the loop.
        {"a node hanging off the loop",
         rigOf({"c", "a", "b"}, {{"input", "a"}, {"a", "b"}, {"b", "a"}, {"b", "c"}, {"c", "output"}}),
         RigLoop{"b", "a"}},
        {"listed the other way round",
         rigOf({"b", "a"}, {{"input", "a"}, {"b", "a"}, {"a", "b"}, {"a", "output"}}), RigLoop{"b", "a"}},
        {"a loop the input never reaches",
         rigOf({"a", "b", "c"}, {{"input", "output"}, {"b", "c"}, {"c", "b"}}), RigLoop{"c", "b"}},
        {"a long loop",
         rigOf({"a", "b", "c", "d"}, {{"input", "a"}, {"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "b"}}),
         RigLoop{"d", "b"}},
        // Wires the compiler refuses for reasons of their own make no loop here.
        {"wires into the input and out of the output",
         rigOf({"a"}, {{"input", "a"}, {"a", "input"}, {"output", "a"}, {"a", "output"}}), std::nullopt},
        {"a wire to nowhere", rigOf({"a"}, {{"input", "a"}, {"a", "ghost"}, {"ghost", "a"}}), std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kv::findLoop(c.rig), c.loop);
    }
}

}  // namespace
