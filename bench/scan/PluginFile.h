#pragma once

// A plug-in file opened as a host's scan opens it, for the plug-in timing programs.

#include <clap/entry.h>
#include <clap/ext/timer-support.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace kv::bench {

struct PluginFile {
    clap_plugin_entry_t const* entry = nullptr;
    clap_plugin_factory_t const* factory = nullptr;
    clap_plugin_descriptor_t const* descriptor = nullptr;  ///< the first
};

/// Loads the file, initialises its entry and reads its first descriptor; nothing (the
/// loader's message on stderr) when a step fails. The file stays loaded.
inline std::optional<PluginFile> openPluginFile(char const* file) {
    void* const library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), std::nullopt;
    PluginFile opened;
    opened.entry = static_cast<clap_plugin_entry_t const*>(dlsym(library, "clap_entry"));
    if (opened.entry == nullptr || !opened.entry->init(file)) return std::nullopt;
    opened.factory = static_cast<clap_plugin_factory_t const*>(opened.entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (opened.factory == nullptr) return std::nullopt;
    opened.descriptor = opened.factory->get_plugin_descriptor(opened.factory, 0);
    if (opened.descriptor == nullptr) return std::nullopt;
    return opened;
}

/// The timer support that timingHost's get_extension offers (one per process).
inline clap_host_timer_support_t const* hostTimers = nullptr;

/// A host named `name` that offers only `timers` and ignores every request: all the timing
/// programs need to create, activate and tick an instance.
inline clap_host_t timingHost(char const* name, clap_host_timer_support_t const* timers) {
    hostTimers = timers;
    clap_host_t host{};
    host.clap_version = CLAP_VERSION;
    host.name = name;
    host.vendor = "Korvel";
    host.url = "";
    host.version = "1";
    host.get_extension = [](clap_host_t const*, char const* id) -> void const* {
        return std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0 ? hostTimers : nullptr;
    };
    host.request_restart = [](clap_host_t const*) {};
    host.request_process = [](clap_host_t const*) {};
    host.request_callback = [](clap_host_t const*) {};
    return host;
}

}  // namespace kv::bench
