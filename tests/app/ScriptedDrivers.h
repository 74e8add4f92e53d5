#pragma once

// Scripted stand-ins for the audio and MIDI libraries behind the sound card's seams: the
// test writes what the library lists and answers, and reads what the card asked of it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kv/app/AudioDriver.h"
#include "kv/app/MidiDriver.h"

namespace kv::test {

struct ScriptedAudio {
    struct Api {
        std::string name;
        std::vector<app::DriverDevice> devices;
    };
    std::vector<Api> apis;
    std::optional<std::string> openFailure;  ///< openStream answers this text
    std::optional<std::string> startFailure; ///< startStream reports this through the error receiver
    unsigned grantedFrames = 0;              ///< 0 grants what was asked
    unsigned reportedRate = 0;               ///< 0: the library reports no rate
    long latency = 0;

    // What the card did.
    std::optional<app::StreamSetup> setup;
    unsigned askedFrames = 0;
    app::StreamCallback callback = nullptr;
    void* user = nullptr;
    app::StreamErrors* errors = nullptr;
    bool open = false;
    bool running = false;
    int stops = 0;
    int closes = 0;

    /// As if the library had closed the stream by itself (RtAudio under a vanished JACK).
    std::atomic<bool> closedByItself{false};
};

class ScriptedApi final : public app::AudioApi {
public:
    ScriptedApi(std::shared_ptr<ScriptedAudio> audio, std::size_t index) : script(std::move(audio)), api(index) {}
    ~ScriptedApi() override {
        if (script->open) closeStream();
    }
    std::vector<app::DriverDevice> devices() override { return script->apis[api].devices; }
    std::optional<std::string> openStream(app::StreamSetup const& setup, unsigned& frames,
                                          app::StreamCallback callback, void* user,
                                          app::StreamErrors& errors) override {
        script->setup = setup;
        script->askedFrames = frames;
        if (script->openFailure) return script->openFailure;
        if (script->grantedFrames > 0) frames = script->grantedFrames;
        script->callback = callback;
        script->user = user;
        script->errors = &errors;
        script->open = true;
        script->closedByItself = false;
        return std::nullopt;
    }
    void startStream() override {
        if (script->startFailure) script->errors->streamError(app::StreamError::loss, *script->startFailure);
        else script->running = true;
    }
    void stopStream() override {
        ++script->stops;
        script->running = false;
    }
    void closeStream() override {
        ++script->closes;
        script->open = false;
        script->running = false;
    }
    bool isStreamOpen() override { return script->open && !script->closedByItself; }
    bool isStreamRunning() override { return script->running && !script->closedByItself; }
    unsigned streamRate() override { return script->reportedRate; }
    long streamLatency() override { return script->latency; }

private:
    std::shared_ptr<ScriptedAudio> script;
    std::size_t api;
};

class ScriptedAudioSystem final : public app::AudioSystem {
public:
    explicit ScriptedAudioSystem(std::shared_ptr<ScriptedAudio> audio) : script(std::move(audio)) {}
    std::vector<std::string> apis() override {
        std::vector<std::string> names;
        for (auto const& api : script->apis) names.push_back(api.name);
        return names;
    }
    std::unique_ptr<app::AudioApi> connect(std::size_t index) override {
        return std::make_unique<ScriptedApi>(script, index);
    }

private:
    std::shared_ptr<ScriptedAudio> script;
};

/// The MIDI library: sources present now, and the ports the inputs opened.
struct ScriptedMidi {
    std::vector<std::string> sources;
    bool fails = false;  ///< connect gives nothing, as when the library cannot start
    std::vector<std::string> refused;  ///< sources whose opening fails

    struct Opened {
        std::size_t source;
        app::MidiReceiver receiver;
        void* user;
        bool* alive;  ///< cleared when the port closes
    };
    std::vector<Opened> opened;
    std::vector<std::unique_ptr<bool>> lives;

    /// Sends a message from the source opened in `opened[which]`, as its library thread would.
    void send(std::size_t which, std::vector<unsigned char> const& bytes) {
        opened[which].receiver(bytes.data(), bytes.size(), opened[which].user);
    }
    std::size_t openPorts() const {
        std::size_t count = 0;
        for (auto const& port : opened) count += *port.alive ? 1 : 0;
        return count;
    }
};

class ScriptedMidiPort final : public app::MidiPort {
public:
    explicit ScriptedMidiPort(ScriptedMidi& midi) : script(midi) {}
    ~ScriptedMidiPort() override {
        if (alive != nullptr) *alive = false;
    }
    std::vector<std::string> sources() override { return script.sources; }
    bool open(std::size_t source, app::MidiReceiver receiver, void* user) override {
        for (auto const& name : script.refused)
            if (name == script.sources.at(source)) return false;
        script.lives.push_back(std::make_unique<bool>(true));
        alive = script.lives.back().get();
        script.opened.push_back({source, receiver, user, alive});
        return true;
    }

private:
    ScriptedMidi& script;
    bool* alive = nullptr;
};

class ScriptedMidiSystem final : public app::MidiSystem {
public:
    explicit ScriptedMidiSystem(ScriptedMidi& midi) : script(midi) {}
    std::unique_ptr<app::MidiPort> connect() override {
        if (script.fails) return nullptr;
        return std::make_unique<ScriptedMidiPort>(script);
    }

private:
    ScriptedMidi& script;
};

}  // namespace kv::test
