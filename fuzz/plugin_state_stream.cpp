// Links: plugin
// The state a CLAP host streams back into Korvel.clap: the built plug-in file is loaded
// through its entry, and its state extension reads the input in chunks whose sizes the
// input's first byte picks (0 for whole reads), down to a byte at a time. Any bytes load
// or are refused without a crash; a loaded state saves to bytes that load again.

#include <clap/entry.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/plugin-factory.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzScratch.h"

namespace {

/// Made before the core, so it is removed after the core and its log are gone.
kv::fuzz::Scratch const& streamHome() {
    static kv::fuzz::Scratch const folder("plugin-stream");
    return folder;
}

struct Reader {
    std::uint8_t const* data;
    std::size_t size;
    std::size_t position;
    std::size_t chunk;
};

struct Writer {
    std::vector<std::uint8_t> bytes;
};

clap_host_timer_support_t const timers{[](clap_host_t const*, std::uint32_t, clap_id* id) {
                                           *id = 1;
                                           return true;
                                       },
                                       [](clap_host_t const*, clap_id) { return true; }};

clap_host_t const host{CLAP_VERSION,
                       nullptr,
                       "fuzz",
                       "Korvel",
                       "",
                       "1",
                       [](clap_host_t const*, char const* id) -> void const* {
                           return std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0 ? &timers : nullptr;
                       },
                       [](clap_host_t const*) {},
                       [](clap_host_t const*) {},
                       [](clap_host_t const*) {}};

clap_plugin_t const* plugin = nullptr;
clap_plugin_state_t const* state = nullptr;

}  // namespace

KV_FUZZ_INITIALIZE(plugin_state_stream) {
    streamHome().holdHome();
    void* const library = dlopen(KV_CLAP_FILE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) std::abort();
    auto const* entry = static_cast<clap_plugin_entry_t const*>(dlsym(library, "clap_entry"));
    if (entry == nullptr || !entry->init(KV_CLAP_FILE)) std::abort();
    auto const* factory =
        static_cast<clap_plugin_factory_t const*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    plugin = factory->create_plugin(factory, &host, "audio.korvel.instrument");
    if (plugin == nullptr || !plugin->init(plugin)) std::abort();
    state = static_cast<clap_plugin_state_t const*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
}

KV_FUZZ_TARGET(plugin_state_stream) {
    if (size == 0) return 0;
    Reader reader{data + 1, size - 1, 0, data[0] == 0 ? std::size_t{4096} : std::size_t{data[0]}};
    clap_istream_t const in{
        &reader, [](clap_istream_t const* stream, void* to, std::uint64_t wanted) -> std::int64_t {
            auto* r = static_cast<Reader*>(stream->ctx);
            std::size_t const count =
                std::min({static_cast<std::size_t>(wanted), r->chunk, r->size - r->position});
            std::memcpy(to, r->data + r->position, count);
            r->position += count;
            return static_cast<std::int64_t>(count);
        }};
    if (!state->load(plugin, &in)) return 0;
    Writer writer;
    clap_ostream_t const out{
        &writer, [](clap_ostream_t const* stream, void const* from, std::uint64_t count) -> std::int64_t {
            auto* w = static_cast<Writer*>(stream->ctx);
            auto const* bytes = static_cast<std::uint8_t const*>(from);
            w->bytes.insert(w->bytes.end(), bytes, bytes + count);
            return static_cast<std::int64_t>(count);
        }};
    if (!state->save(plugin, &out)) std::abort();
    Reader again{writer.bytes.data(), writer.bytes.size(), 0, 1};
    clap_istream_t const back{&again, in.read};
    if (!state->load(plugin, &back)) std::abort();
    return 0;
}
