// The recorder's, takes' and catcher's requests as the page sends them, on an engine
// that never had a sound card. The input is a JSON list of [name, argument] pairs; each
// is handled in turn over a takes folder holding one take "take-seed" with a DI. Every
// reply must be {"ok": true, "value": …} or {"ok": false, "error": text} and must dump.
// Files named for "takes.import" are looked up inside the fuzzer's own folder only.

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/assets/Wav.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/record/Recorder.h"
#include "kv/record/TakePlayer.h"

namespace {

/// Takes up to 16 commands and plays the newest at once.
struct InstantPlayer : kv::record::TakePlayer {
    std::uint64_t accepted = 0;
    Shown showing;
    std::unique_ptr<kv::AudioBuffer> held;

    bool play(std::unique_ptr<kv::AudioBuffer>& buffer, Mode mode, bool loop, std::uint64_t start) override {
        if (!buffer || buffer->frameCount() == 0) return false;
        showing = {.playing = true,
                   .looping = loop,
                   .toOutput = mode == Mode::output,
                   .position = std::min(start, buffer->frameCount() - 1),
                   .length = buffer->frameCount(),
                   .command = ++accepted};
        held = std::move(buffer);
        return true;
    }
    std::uint64_t lastCommand() const noexcept override { return accepted; }
    void stop() override { showing.playing = false; }
    Shown shown() const noexcept override { return showing; }
};

std::filesystem::path const& home() {
    static kv::fuzz::Scratch const folder("takes");
    return folder.path();
}

kv::Engine& engine() {
    static kv::Engine made(kv::ModuleRegistry{}, kv::EngineOptions{});
    return made;
}

void seedFolder(std::filesystem::path const& takes) {
    std::filesystem::remove_all(takes);
    std::filesystem::create_directories(takes / "take-seed");
    kv::AudioBuffer audio(1, 64);
    for (std::uint64_t i = 0; i < 64; ++i) audio.channel(0)[i] = float(i) / 64.0f;
    std::string error;
    if (!kv::writeWav(takes / "take-seed" / "di.wav", audio.block(), 8000.0, kv::WavEncoding::Float32,
                      error) ||
        !kv::writeWav(home() / "song.wav", audio.block(), 8000.0, kv::WavEncoding::Float32, error))
        std::abort();
    kv::json const record = {{"name", "Seed"}, {"sampleRate", 8000.0}, {"frames", 64}, {"inputs", 1}};
    std::FILE* file = std::fopen((takes / "take-seed" / "take.json").c_str(), "wb");
    if (file == nullptr) std::abort();
    std::string const text = record.dump();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

void checkReply(kv::json const& reply) {
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) std::abort();
    if (reply["ok"] == true ? !reply.contains("value") : !reply["error"].is_string()) std::abort();
    (void)reply.dump();
}

}  // namespace

KV_FUZZ_TARGET(take_requests) {
    kv::json const input = kv::json::parse(kv::fuzz::textOf(data, size), nullptr, false);
    if (input.is_discarded() || !input.is_array()) return 0;
    std::filesystem::path const takes = home() / "Takes";
    seedFolder(takes);

    std::deque<std::function<void(std::optional<std::filesystem::path>)>> dialogs;
    auto player = std::make_shared<InstantPlayer>();
    kv::record::RecorderOptions options;
    options.folder = takes;
    options.threaded = false;
    options.reveal = [](std::filesystem::path const&) { return true; };
    options.chooseFile = [&dialogs](auto completion) { dialogs.push_back(std::move(completion)); };
    options.player = player;
    auto recorder = std::make_unique<kv::record::Recorder>(engine(), options);
    std::size_t steps = 0;
    for (kv::json const& request : input) {
        if (++steps > 32) break;
        if (!request.is_array() || request.size() != 2 || !request[0].is_string()) continue;
        kv::json argument = request[1];
        // Imports read only what lies in the fuzzer's folder.
        if (argument.is_object() && argument.contains("file") && argument["file"].is_string())
            argument["file"] =
                (home() / std::filesystem::path(argument["file"].get<std::string>()).filename()).string();
        checkReply(recorder->handle(request[0].get<std::string>(), argument));
        if (!dialogs.empty()) {
            auto completion = std::move(dialogs.front());
            dialogs.pop_front();
            completion(steps % 2 == 0 ? std::optional(home() / "song.wav") : std::nullopt);
        }
        recorder->waitForRender();
        recorder->update();
        (void)recorder->state().dump();
        (void)recorder->catcherState().dump();
        (void)recorder->telemetry().dump();
    }
    recorder.reset();
    return 0;
}
