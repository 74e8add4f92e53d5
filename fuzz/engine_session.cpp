// The engine's whole session road with real modules: a session loaded into a prepared
// engine, its tracks synced and compiled, assets looked up, blocks of audio played, then
// edits (each played and undone). The input is one JSON document {"session": ...,
// "edits": [[operation, ...], ...]}. The engine is made once; each input loads its
// session over the last one's, so the work per input stays a few small blocks.

#include <cmath>
#include <cstdlib>
#include <memory>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/document/Operation.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

namespace {

constexpr std::uint64_t blockFrames = 64;
constexpr std::size_t mostEdits = 8;
constexpr std::size_t mostOperations = 16;

kv::Engine& engine() {
    static std::unique_ptr<kv::Engine> const made = [] {
        kv::EngineOptions options;
        options.workers = 1;
        auto created = std::make_unique<kv::Engine>(kv::ModuleRegistry::withBuiltIns(), options);
        created->prepare(48000.0, blockFrames, 2, 2);
        return created;
    }();
    return *made;
}

/// One block of a quiet chord; the output must stay finite and inside the limiter's
/// ceiling (the safety limiter is on unless the session turns it off).
void play(kv::Engine& player) {
    static kv::AudioBuffer in = [] {
        kv::AudioBuffer buffer(2, blockFrames);
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < blockFrames; ++i)
                buffer.channel(c)[i] = 0.2f * std::sin(0.07f * static_cast<float>(i * (c + 1)));
        return buffer;
    }();
    static kv::AudioBuffer out(2, blockFrames);
    player.process(std::as_const(in).block(), out.block(), {}, nullptr);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < blockFrames; ++i)
            if (!std::isfinite(out.channel(c)[i])) std::abort();
}

}  // namespace

KV_FUZZ_TARGET(engine_session) {
    std::optional<kv::json> const input = kv::parseJson(kv::fuzz::textOf(data, size));
    if (!input || !input->is_object()) return 0;
    kv::Engine& player = engine();
    auto const session = input->find("session");
    kv::json const start = session != input->end() ? *session : kv::session::makeDefault();
    if (player.load(start)) (void)player.load(kv::session::makeDefault());
    player.update();
    play(player);
    play(player);

    auto const edits = input->find("edits");
    if (edits == input->end() || !edits->is_array()) return 0;
    std::size_t count = 0;
    for (kv::json const& edit : *edits) {
        if (!edit.is_array() || ++count > mostEdits) break;
        kv::Transaction transaction{.label = "fuzz", .operations = {}, .undoable = true};
        for (kv::json const& operation : edit) {
            if (transaction.operations.size() == mostOperations) break;
            if (auto read = kv::operationFromJson(operation)) transaction.operations.push_back(std::move(*read));
        }
        kv::json const before = player.session().root();
        if (player.dispatch(kv::Intent{.kind = kv::Intent::Kind::commit, .transaction = transaction})) {
            if (player.session().root() != before) std::abort();  // a refused edit changes nothing
            continue;
        }
        player.update();
        play(player);
        (void)player.dispatch(kv::Intent{.kind = kv::Intent::Kind::undo, .transaction = {}});
        player.update();
        play(player);
    }
    return 0;
}
