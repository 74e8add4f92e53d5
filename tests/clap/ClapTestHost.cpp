/*
 * Loads the plug-in library and plays the host's side of CLAP for the tests. The entry is found
 * and initialised on first use, and the factory is asked of it on each call. The constructor fills
 * the host and extension tables with captureless lambdas, which get back to their object through
 * host_data and mostly just count or record what the plug-in asked for. Tests read those fields,
 * so a host must stay at its address while an instance uses it.
 */
#include "ClapTestHost.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kv::test {
namespace {

ClapTestHost& hostOf(clap_host_t const* host) { return *static_cast<ClapTestHost*>(host->host_data); }

}  // namespace

clap_plugin_entry_t const* clapEntry() {
    // The static runs the lambda once per process, so a failed load is remembered too and each
    // later call fails its test again.
    static clap_plugin_entry_t const* const entry = []() -> clap_plugin_entry_t const* {
        // KORVEL_CLAP_FILE picks another plug-in file: the tests of an installed tree run
        // some of these tests against the installed one.
        char const* const chosen = std::getenv("KORVEL_CLAP_FILE");
        // An empty variable counts as unset.
        char const* const file = chosen != nullptr && chosen[0] != '\0' ? chosen : KV_CLAP_FILE;
        void* const library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        auto const* found = static_cast<clap_plugin_entry_t const*>(dlsym(library, "clap_entry"));
        // CLAP wants init to succeed before get_factory is called.
        if (found == nullptr || !found->init(file)) return nullptr;
        return found;
    }();
    EXPECT_NE(entry, nullptr) << dlerror();
    return entry;
}

clap_plugin_factory_t const* clapFactory() {
    auto const* entry = clapEntry();
    return entry == nullptr ? nullptr
                            : static_cast<clap_plugin_factory_t const*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

ClapTestHost::ClapTestHost(bool timerSupport) : timerSupport(timerSupport) {
    host.clap_version = CLAP_VERSION;
    host.host_data = this;
    host.name = "Korvel test host";
    host.vendor = "Korvel";
    host.url = "";
    host.version = "1";
    host.get_extension = [](clap_host_t const* h, char const* id) -> void const* {
        ClapTestHost& self = hostOf(h);
        // The flag is read at each query, so a test can also switch it after construction.
        if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return self.timerSupport ? &self.timers : nullptr;
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &self.params;
        if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &self.latency;
        if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &self.state;
        return nullptr;
    };
    host.request_restart = [](clap_host_t const* h) { ++hostOf(h).restartRequests; };
    host.request_process = [](clap_host_t const*) {};
    // CLAP lets a plug-in ask for this from any thread, hence the atomic counter. The request is
    // only counted: a test has to call on_main_thread itself.
    host.request_callback = [](clap_host_t const* h) { ++hostOf(h).callbackRequests; };
    timers.register_timer = [](clap_host_t const* h, std::uint32_t period, clap_id* id) {
        ClapTestHost& self = hostOf(h);
        self.timerPeriodMs = period;
        self.timerId = 7;
        *id = 7;
        return true;
    };
    timers.unregister_timer = [](clap_host_t const* h, clap_id id) {
        ClapTestHost& self = hostOf(h);
        // Once unregistered, timer 7 is refused a second time, because timerId no longer holds it.
        if (id != self.timerId) return false;
        self.timerId = CLAP_INVALID_ID;
        return true;
    };
    params.rescan = [](clap_host_t const*, clap_param_rescan_flags) {};
    params.clear = [](clap_host_t const*, clap_id, clap_param_clear_flags) {};
    params.request_flush = [](clap_host_t const* h) { ++hostOf(h).flushRequests; };
    latency.changed = [](clap_host_t const* h) { ++hostOf(h).latencyChanged; };
    state.mark_dirty = [](clap_host_t const* h) { ++hostOf(h).dirtyMarks; };
}

}  // namespace kv::test
