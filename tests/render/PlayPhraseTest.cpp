#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/render/RiffPlayback.h"
#include "kv/session/Session.h"

namespace {

using kv::json;

TEST(PlayPhrase, AQuietTailEndsOnceItHasDiedAwayAndNoLaterThanAsked) {
    // One plucked note, then: a dry rig; echoes that die away within a second or two; echoes
    // that hardly fade at all.
    std::vector<kv::render::PluckedNote> const notes = {{0.0, 52, 0.3, 0.8f, false}};
    std::vector<float> const di = kv::render::renderGuitar(notes, {.peakDb = -8.0f, .tailSeconds = 0.2});
    struct Case {
        char const* what;
        json params;               ///< of the delay; null: no delay
        double shortest, longest;  ///< seconds of tail after the phrase
    } const cases[] = {
        {"dry", nullptr, 0.0, 0.1},
        {"echoes dying away", {{"time", 250}, {"feedback", 0.4}, {"mix", 0.5}}, 0.5, 3.0},
        {"echoes that go on", {{"time", 250}, {"feedback", 0.95}, {"mix", 0.5}}, 4.0, 4.0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        json session = kv::session::makeDefault();
        json rig = {{"nodes", json::array()}, {"connections", {{{"from", "input"}, {"to", "output"}}}}};
        if (!c.params.is_null())
            rig = {
                {"nodes", {{{"id", "echo"}, {"module", "core.delay.delay"}, {"params", c.params}}}},
                {"connections", {{{"from", "input"}, {"to", "echo"}}, {{"from", "echo"}, {"to", "output"}}}}};
        session["tracks"][0]["rig"] = rig;
        kv::Engine engine(kv::ModuleRegistry::withBuiltIns(), kv::EngineOptions{});
        ASSERT_FALSE(engine.load(session));
        kv::render::RiffPlayback const played = kv::render::playPhrase(
            engine, notes, di, {.blockFrames = 256, .tailSeconds = 4.0, .quietDb = -60.0});
        double const tail = static_cast<double>(played.output.frameCount() - di.size()) / 48000.0;
        EXPECT_GE(tail, c.shortest);
        EXPECT_LE(tail, c.longest + 256.0 / 48000.0);
        if (tail < 4.0) {
            // What was left out is the silence after the last 100 ms below -60 dBFS.
            kv::ConstAudioBlock const last =
                played.output.block().subBlock(played.output.frameCount() - 4800, 4800);
            EXPECT_LT(20.0 * std::log10(std::max(kv::render::peakOf(last), 1e-12f)), -60.0);
        }
    }
}

}  // namespace
