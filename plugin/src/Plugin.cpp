// One plug-in instance: a PluginCore of kind instrument presented to a CLAP host. The
// callbacks are plain functions that find the instance through the plug-in data; none
// lets an exception reach the host.

#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/process.h>
#include <clap/stream.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "ClapPlugin.h"
#include "EditorWindow.h"
#include "kv/host/PluginCore.h"
#include "kv/host/StartLeftovers.h"
#include "kv/plugin/HostEvents.h"
#include "kv/plugin/Parameters.h"

// The layout the plug-in writes field by field (HostEvents.cpp checks those it reads).
static_assert(sizeof(clap_event_param_value_t) == 56);

namespace kv::host::clap {
namespace {

// Shared by the host timer and the callback thread, so ticks come at the same pace either way.
constexpr std::uint32_t tickMs = 33;

/// Asks the host for a main-thread callback every 33 ms, for hosts without a timer: a
/// GLib or other message loop of our own would need the host to run it.
class CallbackThread {
public:
    // A timeout asks for a callback and a true predicate ends the loop. The tick itself does not
    // run here: the host answers the request on its main thread through pluginOnMainThread.
    explicit CallbackThread(clap_host_t const* host)
        : thread([this, host] {
              std::unique_lock lock(mutex);
              while (!wake.wait_for(lock, std::chrono::milliseconds(tickMs), [this] { return stopping; })) {
                  host->request_callback(host);
              }
          }) {}
    ~CallbackThread() {
        {
            // Set under the mutex, so the thread cannot test the flag and then miss the
            // notification before it sleeps, which would delay the stop by a whole period.
            std::lock_guard const lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        // After the join no further request_callback can reach the host, so the instance may go
        // away.
        thread.join();
    }
    CallbackThread(CallbackThread const&) = delete;
    CallbackThread& operator=(CallbackThread const&) = delete;

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    // Declared last because members are built in order: the thread uses the mutex, the condition
    // variable and the flag as soon as it starts.
    std::thread thread;
};

// Lives from createPlugin until pluginDestroy deletes it. The constructor only fills the callback
// table; host extensions and the core wait for init, since CLAP does not let a plug-in query the
// host before that. The main thread ticks the core and the editor, while the audio thread plays
// through the same core with events, carried and noteIds.
class Plugin {
public:
    explicit Plugin(clap_host_t const* host);

    // The struct the host holds. Its plugin_data points back at this object, so the instance must
    // stay at one address.
    clap_plugin_t plugin{};
    clap_host_t const* host;
    clap_host_params_t const* hostParams = nullptr;
    clap_host_latency_t const* hostLatency = nullptr;
    clap_host_state_t const* hostState = nullptr;
    clap_host_gui_t const* hostGui = nullptr;
    clap_host_timer_support_t const* hostTimerSupport = nullptr;
    // After init, CLAP_INVALID_ID means that the host runs no timer and callbackThread drives the
    // ticks.
    clap_id timerId = CLAP_INVALID_ID;
    std::unique_ptr<CallbackThread> callbackThread;
    std::unique_ptr<PluginCore> core;
    EditorWindow editor;
    /// "clap.gui" is offered: the editor file lies beside the plug-in file.
    bool editorOffered = false;
    // Set by activate and cleared by deactivate; it decides how a latency change is reported and
    // whether a reset reaches the core.
    bool active = false;
    double rate = 0.0;
    // A member rather than a local of process, because carried events have to outlive the call
    // that read them.
    std::array<MidiEvent, maxBlockEvents> events{};
    /// Audio thread: the first `carried` of `events` came in a call without frames (or
    /// without outputs) and play at frame 0 of the next block.
    std::size_t carried = 0;
    /// Audio thread: the notes the host started with an id.
    NoteIds noteIds;

    bool init();
    void destroy() noexcept;
    void tick();
    /// Audio thread (or flush): applies parameter values, fills `events` from notes and MIDI.
    void readEvents(clap_input_events_t const* in, std::uint32_t frames, std::size_t& count) noexcept;
    void writeOutgoing(clap_output_events_t const* out) noexcept;
    clap_process_status process(clap_process_t const* process) noexcept;
    /// Frames `start` to `end` of the block with the first `count` events.
    void processPart(clap_process_t const* process, std::span<float* const> outputs, std::uint32_t start,
                     std::uint32_t end, std::size_t count) noexcept;
};

Plugin& self(clap_plugin_t const* plugin) { return *static_cast<Plugin*>(plugin->plugin_data); }

template <typename Extension>
Extension const* extensionOf(clap_host_t const* host, char const* id) {
    return static_cast<Extension const*>(host->get_extension(host, id));
}

bool Plugin::init() {
    hostParams = extensionOf<clap_host_params_t>(host, CLAP_EXT_PARAMS);
    hostLatency = extensionOf<clap_host_latency_t>(host, CLAP_EXT_LATENCY);
    hostState = extensionOf<clap_host_state_t>(host, CLAP_EXT_STATE);
    hostGui = extensionOf<clap_host_gui_t>(host, CLAP_EXT_GUI);
    hostTimerSupport = extensionOf<clap_host_timer_support_t>(host, CLAP_EXT_TIMER_SUPPORT);
    editorOffered = EditorWindow::available();
    // The thread stops first so that it asks for no more ticks, then the editor closes, because
    // its page session belongs to the core released last.
    callbackThread.reset();
    editor.close();
    core.reset();
    removeStartLeftovers();
    core = std::make_unique<PluginCore>(PluginKind::instrument, "CLAP", std::string{});
    // Exactly one source of ticks is set up: the host's timer if it grants one, otherwise the
    // callback thread.
    if (hostTimerSupport != nullptr && hostTimerSupport->register_timer != nullptr &&
        hostTimerSupport->register_timer(host, tickMs, &timerId)) {
        return true;
    }
    // A refused registration may still have written the id. It has to read as invalid, or
    // pluginOnMainThread would ignore the callbacks the thread asks for.
    timerId = CLAP_INVALID_ID;
    callbackThread = std::make_unique<CallbackThread>(host);
    return true;
}

void Plugin::destroy() noexcept {
    // The timer goes first so that no tick arrives during the teardown; the editor then closes
    // while its core still exists.
    if (timerId != CLAP_INVALID_ID && hostTimerSupport != nullptr) {
        hostTimerSupport->unregister_timer(host, timerId);
        timerId = CLAP_INVALID_ID;
    }
    editor.close();
    callbackThread.reset();
    core.reset();
}

void Plugin::tick() {
    if (!core) return;
    TickChanges const changes = core->tick();
    editor.tick();
    if (changes.names && hostParams != nullptr) hostParams->rescan(host, CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO);
    // The changed values themselves leave through writeOutgoing, in the next process call or in
    // the flush requested here, which is what delivers them when no audio runs.
    if (changes.values && hostParams != nullptr) hostParams->request_flush(host);
    if (changes.state && hostState != nullptr) hostState->mark_dirty(host);
    if (changes.latency) {
        // An active plug-in may not change its latency on the spot, so the host is asked to
        // restart it and can read the new figure then. An inactive one reports the change
        // directly.
        if (active) {
            host->request_restart(host);
        } else if (hostLatency != nullptr) {
            hostLatency->changed(host);
        }
    }
}

void Plugin::readEvents(clap_input_events_t const* in, std::uint32_t frames, std::size_t& count) noexcept {
    // The lambda captures nothing; the core travels as the context pointer.
    ParameterTarget const target{core.get(), [](void* context, std::size_t slot, float value) noexcept {
                                     static_cast<PluginCore*>(context)->writeParameter(slot, value);
                                 }};
    readHostEvents(in, frames, events, count, target, noteIds);
}

void Plugin::writeOutgoing(clap_output_events_t const* out) noexcept {
    if (out == nullptr) return;
    for (std::size_t slot = 0; slot < parameters::count; ++slot) {
        float value = 0.0f;
        // A slot with nothing to report is skipped, so an idle call pushes no events.
        if (!core->takeOutgoing(slot, value)) continue;
        clap_event_param_value_t event{};
        event.header = {sizeof(clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        event.param_id = parameters::clapIdOf(slot);
        event.cookie = nullptr;
        // With -1 for note id, port, channel and key, the value addresses the whole parameter
        // rather than single voices.
        event.note_id = -1;
        event.port_index = -1;
        event.channel = -1;
        event.key = -1;
        event.value = value;
        out->try_push(out, &event.header);
    }
}

/// The transport `frames` into a block that starts at `start`.
Transport advanced(Transport start, std::uint32_t frames, double rate) noexcept {
    // A standing transport keeps its position however many frames are played.
    if (!start.playing || frames == 0) return start;
    start.samplePosition += frames;
    // At 120 BPM and a rate of 48000, 24000 frames advance the position by 24000 * 120 / (60 *
    // 48000) = 1 beat. Without a known rate the beat position stays as it was.
    if (rate > 0.0) start.beatPosition += static_cast<double>(frames) * start.tempoBpm / (60.0 * rate);
    return start;
}

void Plugin::processPart(clap_process_t const* process, std::span<float* const> outputs, std::uint32_t start,
                         std::uint32_t end, std::size_t count) noexcept {
    if (end <= start) return;
    // Event offsets count from the part's start; a host's event out of order plays at once.
    for (std::size_t index = 0; index < count; ++index)
        events[index].frameOffset = events[index].frameOffset > start ? events[index].frameOffset - start : 0;
    std::array<float*, 2> part{};
    // The channel pointers move on to the part's first frame. The array holds two, which is the
    // limit process puts on the outputs.
    for (std::size_t channel = 0; channel < outputs.size(); ++channel) part[channel] = outputs[channel] + start;
    Transport transport{};
    // The host describes the transport at the start of the block, so later parts need it moved on
    // by their start frame.
    if (process->transport != nullptr) transport = advanced(transportOf(*process->transport, rate), start, rate);
    core->process({}, std::span<float* const>(part.data(), outputs.size()), end - start,
                  std::span<MidiEvent const>(events.data(), count), process->transport != nullptr ? &transport : nullptr);
}

clap_process_status Plugin::process(clap_process_t const* process) noexcept {
    std::array<float*, 2> outputs{};
    std::size_t outputCount = 0;
    // Only the first port's 32-bit buffers are used, two channels at most. Without them the span
    // stays empty and the call counts as silent below.
    if (process->audio_outputs_count >= 1 && process->audio_outputs != nullptr &&
        process->audio_outputs[0].data32 != nullptr && process->audio_outputs[0].channel_count >= 1) {
        outputCount = std::min<std::size_t>(process->audio_outputs[0].channel_count, 2);
        for (std::size_t channel = 0; channel < outputCount; ++channel) {
            outputs[channel] = process->audio_outputs[0].data32[channel];
        }
    }
    std::span<float* const> const channels(outputs.data(), outputCount);
    ParameterTarget const target{core.get(), [](void* context, std::size_t slot, float value) noexcept {
                                     static_cast<PluginCore*>(context)->writeParameter(slot, value);
                                 }};
    // A parameter value takes effect at its frame: the block is played in parts that end
    // where one comes, each with the notes and MIDI read before it.
    std::uint32_t const frames = process->frames_count;
    std::uint32_t start = 0;
    // Events carried over from earlier calls keep their place in front of this block's own.
    std::size_t count = carried;
    carried = 0;
    // Hosts send events without audio (0 frames while the transport stands): values apply
    // now, notes wait for the next block's first frame, so no note off is lost.
    bool const silent = frames == 0 || channels.empty();
    std::uint32_t const size = eventCount(process->in_events);
    for (std::uint32_t index = 0; index < size; ++index) {
        clap_event_header_t const* header = process->in_events->get(process->in_events, index);
        // With 256 frames, a note at 10, a value at 100 and a note at 150, the first note plays in
        // frames 0 to 100, then the value is written, and the second note plays at offset 50 of
        // the part from 100 to 256. A value at or before the current start needs no split and
        // applies to the part about to play.
        if (std::optional<std::uint32_t> const time = parameterTime(header);
            !silent && time && *time > start && *time < frames) {
            processPart(process, channels, start, *time, count);
            start = *time;
            // The events before the split have been played, so the next part fills the array from
            // its beginning.
            count = 0;
        }
        // Offsets are still counted from the start of the block here; processPart makes them
        // relative to its part.
        readHostEvent(header, silent ? 0 : frames, events, count, target, noteIds);
    }
    // Everything read in a silent call has offset 0, so it is ready to lead the next block.
    if (silent)
        carried = count;
    else
        processPart(process, channels, start, frames, count);
    writeOutgoing(process->out_events);
    // The host is asked to keep calling even without new events, so notes that are still ringing
    // get rendered.
    return CLAP_PROCESS_CONTINUE;
}

// The clap_plugin callbacks.

bool pluginInit(clap_plugin_t const* plugin) noexcept {
    // An exception leaving a noexcept function would end the host process, so it becomes a plain
    // failure here.
    try {
        return self(plugin).init();
    } catch (...) {
        return false;
    }
}

void pluginDestroy(clap_plugin_t const* plugin) noexcept {
    Plugin* const instance = &self(plugin);
    // The ordered teardown has to run before the delete, which would otherwise release the members
    // in reverse order of declaration and leave the host's timer registered.
    instance->destroy();
    delete instance;
}

bool pluginActivate(clap_plugin_t const* plugin, double rate, std::uint32_t, std::uint32_t maxFrames) noexcept {
    Plugin& instance = self(plugin);
    // There is no core before a successful init, so activation fails instead of using a null
    // pointer.
    if (!instance.core) return false;
    try {
        instance.core->prepare(rate, maxFrames, 0, 0, 2);
        // The host may never tick before its first block (an offline render, a main
        // loop that is busy): the instrument has to be there when activate returns.
        instance.core->awaitAssets(true);
    } catch (...) {
        return false;
    }
    // Events or note ids left from an earlier activation must not sound or match in this one.
    instance.carried = 0;
    instance.noteIds.clear();
    // Kept for process, which needs it to convert the host's transport into samples and beats.
    instance.rate = rate;
    instance.active = true;
    EditorWindow::preload();
    return true;
}

void pluginDeactivate(clap_plugin_t const* plugin) noexcept { self(plugin).active = false; }

bool pluginStartProcessing(clap_plugin_t const*) noexcept { return true; }

void pluginStopProcessing(clap_plugin_t const*) noexcept {}

void pluginReset(clap_plugin_t const* plugin) noexcept {
    Plugin& instance = self(plugin);
    // The core is prepared in activate, so a reset outside an activation is ignored.
    if (!instance.core || !instance.active) return;
    instance.core->reset();
    instance.carried = 0;
    // The notes behind these ids ended with the reset; a late note off for one of them is now
    // dropped as unknown.
    instance.noteIds.clear();
}

clap_process_status pluginProcess(clap_plugin_t const* plugin, clap_process_t const* process) noexcept {
    return self(plugin).process(process);
}

void pluginOnMainThread(clap_plugin_t const* plugin) noexcept {
    Plugin& instance = self(plugin);
    // Only the callback thread asks for these; a host timer ticks through on_timer.
    if (instance.timerId != CLAP_INVALID_ID) return;
    // A tick that throws is given up, and the thread's next request tries again.
    try {
        instance.tick();
    } catch (...) {
    }
}

// "clap.params"

std::uint32_t paramsCount(clap_plugin_t const*) noexcept { return parameters::count; }

bool paramsInfo(clap_plugin_t const* plugin, std::uint32_t index, clap_param_info_t* info) noexcept {
    if (index >= parameters::count || info == nullptr) return false;
    try {
        *info = clap_param_info_t{};
        // The id is a hash of the slot's name, not the index. The host uses it in events and value
        // queries, and indexOfClapId leads back to the slot.
        info->id = parameters::clapIdOf(index);
        info->flags = CLAP_PARAM_IS_AUTOMATABLE;
        // A stepped parameter takes whole values only, which with the range of 0 to 1 leaves off
        // and on.
        if (parameters::isBoolean(index)) info->flags |= CLAP_PARAM_IS_STEPPED;
        if (parameters::isBypass(index)) info->flags |= CLAP_PARAM_IS_BYPASS;
        info->cookie = nullptr;
        std::string const name = self(plugin).core->parameterName(index);
        // One byte is kept back for the terminator, so a longer name is cut.
        std::size_t const size = std::min(name.size(), sizeof(info->name) - 1);
        std::memcpy(info->name, name.data(), size);
        info->name[size] = '\0';
        info->module[0] = '\0';
        // Every slot uses the range 0 to 1. Decibels and percentages exist only in the text that
        // textOf writes and valueOf reads.
        info->min_value = 0.0;
        info->max_value = 1.0;
        info->default_value = parameters::defaultOf(index);
        return true;
    } catch (...) {
        return false;
    }
}

bool paramsValue(clap_plugin_t const* plugin, clap_id id, double* value) noexcept {
    auto const slot = parameters::indexOfClapId(id);
    if (!slot || value == nullptr) return false;
    *value = self(plugin).core->parameterValue(*slot);
    return true;
}

bool paramsValueToText(clap_plugin_t const*, clap_id id, double value, char* buffer, std::uint32_t size) noexcept {
    auto const slot = parameters::indexOfClapId(id);
    if (!slot || size == 0 || buffer == nullptr) return false;
    try {
        std::string const text = parameters::textOf(*slot, static_cast<float>(value));
        // The buffer size includes the terminator: with size 4, "100%" is cut to "100". Size 0 was
        // refused above, so the subtraction cannot wrap.
        std::size_t const length = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
        return true;
    } catch (...) {
        return false;
    }
}

bool paramsTextToValue(clap_plugin_t const*, clap_id id, char const* text, double* value) noexcept {
    auto const slot = parameters::indexOfClapId(id);
    if (!slot || text == nullptr || value == nullptr) return false;
    // A macro typed as "50%" reads as 0.5. Text that does not parse is refused and leaves the
    // host's value untouched.
    std::optional<float> const read = parameters::valueOf(*slot, text);
    if (!read) return false;
    *value = *read;
    return true;
}

void paramsFlush(clap_plugin_t const* plugin, clap_input_events_t const* in, clap_output_events_t const* out) noexcept {
    Plugin& instance = self(plugin);
    // Notes in a flush wait for the next block, as those of a call without frames.
    std::size_t count = instance.carried;
    // Parameter values reach the core at once, while notes are appended behind those already
    // waiting, at frame 0.
    instance.readEvents(in, 0, count);
    instance.carried = count;
    instance.writeOutgoing(out);
}

clap_plugin_params_t const params{paramsCount, paramsInfo, paramsValue, paramsValueToText, paramsTextToValue,
                                  paramsFlush};

// "clap.state"

bool stateSave(clap_plugin_t const* plugin, clap_ostream_t const* stream) noexcept {
    try {
        std::vector<std::uint8_t> const bytes = self(plugin).core->saveState();
        std::size_t written = 0;
        while (written < bytes.size()) {
            std::int64_t const done = stream->write(stream, bytes.data() + written, bytes.size() - written);
            // A stream may take fewer bytes than offered, so the loop goes on from where it
            // stopped. Zero has to count as failure, or a stuck stream would keep it running
            // forever.
            if (done <= 0) return false;
            written += static_cast<std::size_t>(done);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool stateLoad(clap_plugin_t const* plugin, clap_istream_t const* stream) noexcept {
    try {
        std::vector<std::uint8_t> bytes;
        std::array<std::uint8_t, 4096> chunk{};
        for (;;) {
            std::int64_t const done = stream->read(stream, chunk.data(), chunk.size());
            // A negative count is an error and zero the end of the stream. The core sees the state
            // only once all of it has been read.
            if (done < 0) return false;
            if (done == 0) break;
            // The count comes from the host, so it is limited to what the chunk can hold.
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + std::min<std::int64_t>(done, chunk.size()));
        }
        Plugin& instance = self(plugin);
        if (!instance.core->loadState(bytes)) return false;
        // A host may render offline straight after: the state's assets are there first.
        instance.core->awaitAssets(!instance.active);
        return true;
    } catch (...) {
        return false;
    }
}

clap_plugin_state_t const state{stateSave, stateLoad};

// "clap.latency", "clap.audio-ports", "clap.note-ports", "clap.timer-support"

std::uint32_t latencyGet(clap_plugin_t const* plugin) noexcept {
    auto const& core = self(plugin).core;
    // Before init there is no core, and the latency reads as 0.
    return core ? static_cast<std::uint32_t>(core->latencySamples()) : 0;
}

clap_plugin_latency_t const latency{latencyGet};

std::uint32_t audioPortsCount(clap_plugin_t const*, bool input) noexcept { return input ? 0 : 1; }

bool audioPortsGet(clap_plugin_t const*, std::uint32_t index, bool input, clap_audio_port_info_t* info) noexcept {
    if (input || index != 0 || info == nullptr) return false;
    *info = clap_audio_port_info_t{};
    info->id = 2;
    std::strcpy(info->name, "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    // There is no audio input, so the output has no partner for in-place processing.
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

clap_plugin_audio_ports_t const audioPorts{audioPortsCount, audioPortsGet};

std::uint32_t notePortsCount(clap_plugin_t const*, bool input) noexcept { return input ? 1 : 0; }

bool notePortsGet(clap_plugin_t const*, std::uint32_t index, bool input, clap_note_port_info_t* info) noexcept {
    if (!input || index != 0 || info == nullptr) return false;
    *info = clap_note_port_info_t{};
    info->id = 0;
    // Both kinds are understood by readHostEvent; the preference only tells the host which to send
    // when it can choose.
    info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
    info->preferred_dialect = CLAP_NOTE_DIALECT_MIDI;
    std::strcpy(info->name, "MIDI");
    return true;
}

clap_plugin_note_ports_t const notePorts{notePortsCount, notePortsGet};

void timerTick(clap_plugin_t const* plugin, clap_id id) noexcept {
    Plugin& instance = self(plugin);
    // Without a host timer, timerId is itself the invalid id, so equality alone would let an
    // invalid id tick.
    if (id != instance.timerId || id == CLAP_INVALID_ID) return;
    try {
        instance.tick();
    } catch (...) {
    }
}

clap_plugin_timer_support_t const timerSupport{timerTick};

void const* pluginExtension(clap_plugin_t const* plugin, char const* id) noexcept {
    if (id == nullptr) return nullptr;
    // Compared as a view, so the contents count and not the address of the host's string.
    std::string_view const name = id;
    if (name == CLAP_EXT_GUI) return self(plugin).editorOffered ? &gui : nullptr;
    if (name == CLAP_EXT_STATE) return &state;
    if (name == CLAP_EXT_PARAMS) return &params;
    if (name == CLAP_EXT_LATENCY) return &latency;
    if (name == CLAP_EXT_NOTE_PORTS) return &notePorts;
    if (name == CLAP_EXT_AUDIO_PORTS) return &audioPorts;
    if (name == CLAP_EXT_TIMER_SUPPORT) return &timerSupport;
    return nullptr;
}

Plugin::Plugin(clap_host_t const* host) : host(host) {
    plugin.desc = &descriptor();
    // This is how self finds the instance in each callback.
    plugin.plugin_data = this;
    plugin.init = pluginInit;
    plugin.destroy = pluginDestroy;
    plugin.activate = pluginActivate;
    plugin.deactivate = pluginDeactivate;
    plugin.start_processing = pluginStartProcessing;
    plugin.stop_processing = pluginStopProcessing;
    plugin.reset = pluginReset;
    plugin.process = pluginProcess;
    plugin.get_extension = pluginExtension;
    plugin.on_main_thread = pluginOnMainThread;
}

}  // namespace

EditorWindow& editorOf(clap_plugin_t const* plugin) { return self(plugin).editor; }

// Null until init has made the core, and again once destroy has released it.
PluginCore* coreOf(clap_plugin_t const* plugin) { return self(plugin).core.get(); }

clap_plugin_t const* createPlugin(clap_host_t const* host) noexcept {
    try {
        // The host gets the address of a member, not of the object, and becomes its owner:
        // pluginDestroy finds the instance through plugin_data and deletes it.
        return &(new Plugin(host))->plugin;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kv::host::clap
