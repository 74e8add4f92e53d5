#pragma once

// The tests' CLAP host: loads Korvel.clap once per process and offers a host record
// whose extensions and requests the tests can switch and count.

#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kv::test {

/// Set by the tests that give the plug-in an X display: GTK keeps it open for the rest of
/// the process, so from then on the editor is offered whatever DISPLAY says.
inline bool xDisplayOpened = false;

/// The loaded plug-in file's entry (initialised); fails the test when it cannot be loaded.
clap_plugin_entry_t const* clapEntry();
clap_plugin_factory_t const* clapFactory();

class ClapTestHost {
public:
    explicit ClapTestHost(bool timerSupport = true);

    clap_host_t host{};
    bool timerSupport;
    clap_id timerId = CLAP_INVALID_ID;
    std::uint32_t timerPeriodMs = 0;
    std::atomic<int> callbackRequests{0};
    int restartRequests = 0;
    int latencyChanged = 0;
    int flushRequests = 0;
    int dirtyMarks = 0;

private:
    clap_host_timer_support_t timers{};
    clap_host_params_t params{};
    clap_host_latency_t latency{};
    clap_host_state_t state{};
};

/// A host's parameter change, for every note, port, channel and key, at frame 0.
inline clap_event_param_value_t paramValue(clap_id id, double value) {
    clap_event_param_value_t event{};
    event.header = {sizeof(event), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    event.param_id = id;
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = value;
    return event;
}

}  // namespace kv::test
