// Links: app
// The app-only requests through the app's parts, with the panels and the main queue as
// fakes: each record is an operation byte, a length byte and that many bytes of the
// argument's JSON. The operation picks the request name (every name the parts route, and
// a few they do not); its low bit also decides whether a panel asked for is cancelled or
// answered with a file. Every handled request replies exactly once, with an envelope.

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/app/AppParts.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/host/PluginCore.h"

namespace {

constexpr std::array<std::string_view, 28> requestNames = {
    "recorder.get", "recorder.record", "recorder.capture",    "takes.play",      "takes.stop",
    "takes.render", "takes.rename",    "takes.remove",        "takes.import",    "catcher.get",
    "catcher.set",  "catcher.keep",    "practice.get",        "practice.clear",  "practice.setGoal",
    "practice.csv", "practice.ear",    "practice.earResults", "practice.export", "backing.get",
    "backing.open", "backing.set",     "backing.close",       "app.setMenu",     "audio.get",
    "update.check", "ear.play",        "app.startup"};

/// Panels answered at once through a queue the target runs after every request.
struct FuzzStage {
    FuzzStage() {
        scratch.holdHome();
        core = std::make_unique<kv::host::PluginCore>(kv::host::PluginKind::effect, "Standalone", "");
        core->prepare(48000.0, 256, 2, 0, 2);
    }

    kv::app::AppPartsOptions options() {
        kv::app::AppPartsOptions made;
        made.dataFolder = root / "Korvel";
        made.post = [this](std::function<void()> task) { queued.push_back(std::move(task)); };
        made.seams.showDialog = [this](kv::platform::FileDialog const&, kv::platform::PostFunction post,
                                       kv::platform::DialogCompletion completion) {
            std::optional<std::filesystem::path> answer;
            if (answerWithFile) answer = root / "chosen.csv";
            post([completion = std::move(completion), answer] { completion(answer); });
        };
        made.seams.writeFile = [](std::filesystem::path const&, std::string_view, std::string&) {
            return true;
        };
        return made;
    }

    void runQueue() {
        while (!queued.empty()) {
            std::vector<std::function<void()>> tasks;
            tasks.swap(queued);
            for (auto& task : tasks) task();
        }
    }

    // Declared first, so the core is gone before its folder goes.
    kv::fuzz::Scratch scratch{"app"};
    std::filesystem::path const& root = scratch.path();
    std::unique_ptr<kv::host::PluginCore> core;
    std::vector<std::function<void()>> queued;
    bool answerWithFile = false;
};

bool isReplyEnvelope(kv::json const& reply) {
    if (!reply.is_object()) return false;
    auto const ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean()) return false;
    return ok->get<bool>() ? reply.contains("value") : reply.contains("error") && reply["error"].is_string();
}

}  // namespace

KV_FUZZ_TARGET(app_requests) {
    static FuzzStage stage;
    kv::app::AppParts parts(*stage.core, stage.options());
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::uint8_t const operation = data[at];
        std::size_t const length = std::min<std::size_t>(data[at + 1], size - at - 2);
        kv::json argument = kv::parseJsonOrDiscarded(kv::fuzz::textOf(data + at + 2, length));
        at += 2 + length;
        if (argument.is_discarded()) argument = kv::json();
        stage.answerWithFile = (operation & 1) != 0;
        std::string_view const name = requestNames[(operation >> 1) % requestNames.size()];
        int replies = 0;
        bool enveloped = true;
        kv::app::AppParts::Reply reply = [&](kv::json value) {
            ++replies;
            enveloped = enveloped && isReplyEnvelope(value);
            (void)value.dump();
        };
        bool const handled = parts.handle(name, argument, reply);
        stage.runQueue();
        parts.tick();
        parts.recorder().waitForImports();
        parts.backing().waitForLoad();
        if (!enveloped || replies != (handled ? 1 : 0)) std::abort();
    }
    return 0;
}
