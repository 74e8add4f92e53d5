// The sound card's JACK stream on libjack itself. RtAudio's JACK stream calls back before
// it copies the cycle's input, so all it plays comes a period late, and it leaves the
// ports' latency unreported. Here the callback runs inside the server's process cycle on
// that cycle's input, and the ports carry the rig's latency. A client whose server went
// away is never closed (libjack crashes closing one once a server runs again).

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kv/app/AudioDriver.h"
#include "kv/app/JackThread.h"
#include "kv/base/ThreadName.h"

namespace kv::app {

namespace {

/// A client of the server with audio ports: its output ports are a source of sound (an
/// input device to us), its input ports a sink (an output device).
struct JackDevice {
    std::string name;
    std::vector<std::string> sources;
    std::vector<std::string> sinks;
};

/// The clients with audio ports, in the server's port order.
std::vector<JackDevice> listDevices(jack_client_t* client) {
    std::vector<JackDevice> devices;
    char const** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    if (ports == nullptr) return devices;
    for (std::size_t i = 0; ports[i] != nullptr; ++i) {
        std::string const port = ports[i];
        std::size_t const colon = port.find(':');
        jack_port_t* const handle = jack_port_by_name(client, ports[i]);
        if (colon == std::string::npos || handle == nullptr) continue;
        std::string const owner = port.substr(0, colon);
        auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](JackDevice const& d) { return d.name == owner; });
        if (device == devices.end()) device = devices.insert(devices.end(), JackDevice{owner, {}, {}});
        int const flags = jack_port_flags(handle);
        if ((flags & JackPortIsOutput) != 0)
            device->sources.push_back(port);
        else if ((flags & JackPortIsInput) != 0)
            device->sinks.push_back(port);
    }
    jack_free(ports);
    return devices;
}

/// Clients whose server went away: never closed, kept reachable for the process's life.
void keepUnclosed(jack_client_t* client) {
    static auto* kept = new std::vector<jack_client_t*>();
    kept->push_back(client);
}

jack_latency_range_t widest(std::vector<jack_port_t*> const& ports, jack_latency_callback_mode_t mode) {
    jack_latency_range_t range{0, 0};
    bool first = true;
    for (jack_port_t* port : ports) {
        jack_latency_range_t own{};
        jack_port_get_latency_range(port, mode, &own);
        range.min = first ? own.min : std::min(range.min, own.min);
        range.max = first ? own.max : std::max(range.max, own.max);
        first = false;
    }
    return range;
}

class JackApi final : public AudioApi {
public:
    ~JackApi() override { closeStream(); }

    std::vector<DriverDevice> devices() override {
        std::vector<DriverDevice> list;
        // The open stream's client lists the ports itself.
        bool const own = client != nullptr && shutdown.load() == alive;
        jack_client_t* probe = own ? client : jack_client_open("Korvel list", JackNoStartServer, nullptr);
        if (probe == nullptr) return list;
        unsigned const serverRate = jack_get_sample_rate(probe);
        std::vector<JackDevice> const found = listDevices(probe);
        if (!own) jack_client_close(probe);
        listed.clear();
        for (JackDevice const& device : found) listed.push_back(device.name);
        for (std::size_t id = 0; id < found.size(); ++id) {
            DriverDevice device;
            device.id = static_cast<unsigned>(id);
            device.name = found[id].name;
            device.inputChannels = static_cast<unsigned>(found[id].sources.size());
            device.outputChannels = static_cast<unsigned>(found[id].sinks.size());
            // The server's first client (its own "system") is the default, as RtAudio has it.
            device.isDefaultInput = id == 0 && device.inputChannels > 0;
            device.isDefaultOutput = id == 0 && device.outputChannels > 0;
            device.sampleRates = {serverRate};
            device.preferredRate = serverRate;
            list.push_back(std::move(device));
        }
        return list;
    }

    std::optional<std::string> openStream(StreamSetup const& setup, unsigned& frames,
                                          StreamCallback newCallback, void* newUser,
                                          StreamErrors& newErrors) override {
        closeStream();
        jack_client_t* opened = jack_client_open(setup.name.c_str(), JackNoStartServer, nullptr);
        if (opened == nullptr) return std::string("the JACK server is not running");
        std::vector<JackDevice> const found = listDevices(opened);
        auto const failed = [&](std::string text) -> std::optional<std::string> {
            jack_client_close(opened);
            return text;
        };
        // Ids are places in the last list; clients may have come and gone since, so the
        // device is found again by its name.
        auto const named = [&](unsigned id) -> JackDevice const* {
            if (id >= listed.size()) return nullptr;
            auto const device = std::find_if(found.begin(), found.end(),
                                             [&](JackDevice const& d) { return d.name == listed[id]; });
            return device != found.end() ? &*device : nullptr;
        };
        JackDevice const* output = named(setup.outputDevice);
        if (output == nullptr) return failed("the output device is gone");
        if (setup.outputChannels > output->sinks.size())
            return failed("the output device has fewer channels");
        JackDevice const* input = nullptr;
        if (setup.inputChannels > 0) {
            input = named(setup.inputDevice);
            if (input == nullptr) return failed("the input device is gone");
            if (std::size_t(setup.firstInput) + setup.inputChannels > input->sources.size())
                return failed("the input device has fewer channels");
        }
        unsigned const serverRate = jack_get_sample_rate(opened);
        if (setup.sampleRate != 0 && setup.sampleRate != serverRate)
            return failed("the JACK server runs at " + std::to_string(serverRate) + " Hz, not " +
                          std::to_string(setup.sampleRate));

        std::vector<jack_port_t*> newIns, newOuts;
        for (unsigned c = 0; c < setup.outputChannels; ++c)
            newOuts.push_back(jack_port_register(opened, ("outport " + std::to_string(c)).c_str(),
                                                 JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        for (unsigned c = 0; c < setup.inputChannels; ++c)
            newIns.push_back(jack_port_register(opened, ("inport " + std::to_string(c)).c_str(),
                                                JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        if (std::find(newOuts.begin(), newOuts.end(), nullptr) != newOuts.end() ||
            std::find(newIns.begin(), newIns.end(), nullptr) != newIns.end())
            return failed("JACK refused the stream's ports");

        client = opened;
        ins = std::move(newIns);
        outs = std::move(newOuts);
        sinks.assign(output->sinks.begin(), output->sinks.begin() + setup.outputChannels);
        sources.clear();
        if (input != nullptr)
            sources.assign(input->sources.begin() + setup.firstInput,
                           input->sources.begin() + setup.firstInput + setup.inputChannels);
        deviceLatency = latencyOf(output->sinks.empty() ? "" : output->sinks.front(), JackPlaybackLatency);
        if (input != nullptr && !input->sources.empty())
            deviceLatency += latencyOf(input->sources[setup.firstInput], JackCaptureLatency);
        rate = serverRate;
        period = jack_get_buffer_size(client);
        frames = period;
        inputBuffer.assign(std::size_t(period) * ins.size(), 0.0f);
        outputBuffer.assign(std::size_t(period) * outs.size(), 0.0f);
        callback = newCallback;
        user = newUser;
        errors = &newErrors;
        shutdown.store(alive);
        closing.store(false);
        xrun.store(false);
        threadNamed = false;  // a new client, a new process thread
        jack_set_process_callback(client, &JackApi::onProcess, this);
        jack_set_xrun_callback(client, &JackApi::onXrun, this);
        jack_set_buffer_size_callback(client, &JackApi::onBufferSize, this);
        jack_set_latency_callback(client, &JackApi::onLatency, this);
        jack_on_shutdown(client, &JackApi::onShutdown, this);
        return std::nullopt;
    }

    void startStream() override {
        if (client == nullptr || running) return;
        if (jack_activate(client) != 0) {
            errors->streamError(StreamError::other, "JACK did not start the stream");
            return;
        }
        running = true;
        // A connection that fails (a port gone meanwhile) leaves that channel silent.
        for (std::size_t c = 0; c < outs.size(); ++c)
            jack_connect(client, jack_port_name(outs[c]), sinks[c].c_str());
        for (std::size_t c = 0; c < ins.size(); ++c)
            jack_connect(client, sources[c].c_str(), jack_port_name(ins[c]));
    }

    void stopStream() override {
        if (client == nullptr || !running) return;
        running = false;
        if (shutdown.load() == alive) jack_deactivate(client);
    }

    void closeStream() override {
        if (client == nullptr) return;
        running = false;
        // A shutdown report in flight finishes first: it uses this object. So does a cycle in
        // flight: once the server has gone, no close of libjack's waits for it.
        while (shutdown.load() == reporting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        closing.store(true);
        while (inCycle.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (shutdown.load() == alive)
            jack_client_close(client);
        else
            keepUnclosed(client);
        client = nullptr;
        ins.clear();
        outs.clear();
    }

    bool isStreamOpen() override { return client != nullptr; }
    bool isStreamRunning() override { return running && shutdown.load() == alive; }
    unsigned streamRate() override { return client != nullptr ? rate : 0; }
    long streamLatency() override { return client != nullptr ? deviceLatency : 0; }

    // The server's shutdown report and a changed period both reach the stream's errors; the
    // client is never closed behind the card's back.
    bool reportsEveryLoss() const override { return true; }

    void setProcessingLatency(unsigned frames) override {
        if (processing.exchange(frames) == frames) return;
        if (client != nullptr && shutdown.load() == alive) jack_recompute_total_latencies(client);
    }

private:
    enum : int { alive, reporting, gone };

    long latencyOf(std::string const& port, jack_latency_callback_mode_t mode) const {
        jack_port_t* const handle = port.empty() ? nullptr : jack_port_by_name(client, port.c_str());
        if (handle == nullptr) return 0;
        jack_latency_range_t range{};
        jack_port_get_latency_range(handle, mode, &range);
        return static_cast<long>(range.max);
    }

    // libjack's threads call these. They are not noexcept: a cancel held off while the work
    // runs acts once it returns, and unwinds through them (see runUncancelled).
    static int onProcess(jack_nframes_t frames, void* self) {
        runUncancelled([&]() noexcept { static_cast<JackApi*>(self)->process(frames); });
        return 0;
    }
    static int onXrun(void* self) {
        runUncancelled([&]() noexcept { static_cast<JackApi*>(self)->xrun.store(true); });
        return 0;
    }
    static int onBufferSize(jack_nframes_t frames, void* self) {
        runUncancelled([&]() noexcept { static_cast<JackApi*>(self)->periodChanged(frames); });
        return 0;
    }
    static void onLatency(jack_latency_callback_mode_t mode, void* self) {
        runUncancelled([&]() noexcept { static_cast<JackApi*>(self)->setLatencies(mode); });
    }
    static void onShutdown(void* self) {
        runUncancelled([&]() noexcept { static_cast<JackApi*>(self)->reportShutdown(); });
    }

    // The server's process thread. A cycle that starts once a close has begun does nothing:
    // the close waits for the one in flight and then takes the stream apart.
    void process(jack_nframes_t frames) noexcept {
        inCycle.store(true);
        // Named once, in its first cycle: libjack's thread-start hook also runs on its
        // notification thread, and the two should not share a name.
        if (!threadNamed) {
            nameThisThread("kv-audio");
            threadNamed = true;
        }
        if (!closing.load()) play(frames);
        inCycle.store(false);
    }

    // This cycle's input in, the callback, its output out.
    void play(jack_nframes_t frames) noexcept {
        if (frames != period) {
            for (jack_port_t* port : outs)
                std::memset(jack_port_get_buffer(port, frames), 0, sizeof(float) * frames);
            return;
        }
        for (std::size_t c = 0; c < ins.size(); ++c)
            std::memcpy(inputBuffer.data() + c * frames, jack_port_get_buffer(ins[c], frames),
                        sizeof(float) * frames);
        unsigned const status = xrun.exchange(false) ? 1u : 0u;
        callback(outputBuffer.data(), ins.empty() ? nullptr : inputBuffer.data(), frames, 0.0, status, user);
        for (std::size_t c = 0; c < outs.size(); ++c)
            std::memcpy(jack_port_get_buffer(outs[c], frames), outputBuffer.data() + c * frames,
                        sizeof(float) * frames);
    }

    // libjack's notification thread. The stream's buffers fit one period: another period is
    // a lost stream, which the app reopens at the new size.
    void periodChanged(jack_nframes_t frames) noexcept {
        if (frames != period) errors->streamError(StreamError::loss, "the JACK period changed");
    }

    // The rig's latency joins what reaches the inputs (capture) on the outputs, and what
    // follows the outputs (playback) on the inputs.
    void setLatencies(jack_latency_callback_mode_t mode) noexcept {
        jack_nframes_t const added = processing.load();
        bool const capture = mode == JackCaptureLatency;
        jack_latency_range_t range = widest(capture ? ins : outs, mode);
        range.min += added;
        range.max += added;
        for (jack_port_t* port : capture ? outs : ins) jack_port_set_latency_range(port, mode, &range);
    }

    void reportShutdown() noexcept {
        shutdown.store(reporting);
        errors->streamError(StreamError::loss, "the JACK server went away");
        shutdown.store(gone);
    }

    jack_client_t* client = nullptr;
    std::vector<std::string> listed;  ///< the device names of the last `devices`, by id
    std::vector<jack_port_t*> ins, outs;
    std::vector<std::string> sources, sinks;       ///< the device ports ours connect to
    std::vector<float> inputBuffer, outputBuffer;  ///< one period per channel, in a row
    jack_nframes_t period = 0;
    unsigned rate = 0;
    long deviceLatency = 0;
    StreamCallback callback = nullptr;
    void* user = nullptr;
    StreamErrors* errors = nullptr;
    bool running = false;
    std::atomic<int> shutdown{alive};
    std::atomic<bool> xrun{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> inCycle{false};  ///< the process thread is inside `process`
    bool threadNamed = false;          ///< process thread only
    std::atomic<jack_nframes_t> processing{0};
};

}  // namespace

std::unique_ptr<AudioApi> jackAudioApi() {
    return std::make_unique<JackApi>();
}

}  // namespace kv::app
