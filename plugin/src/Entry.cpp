// The exported entry: one factory, one descriptor. The only symbol the shared object
// exports (see Exports.map).

#include <clap/entry.h>
#include <clap/plugin-factory.h>

#include <cstring>

#include "ClapPlugin.h"

namespace kv::host::clap {
namespace {

// Not const: the 1.1 headers declare the list as mutable pointers.
char const* features[] = {"instrument", "synthesizer", "stereo", nullptr};

// The id in this descriptor is also the string makePlugin compares against. Both the descriptor
// and its feature list are static, so the pointers given to a host stay valid while the library is
// loaded.
clap_plugin_descriptor_t const theDescriptor{
    version,           "audio.korvel.instrument", "Korvel Instrument", "Korvel", "https://korvel.audio",
    "",                "",                        "1.0.0",             "Guitar rigs played from MIDI",
    features,
};

std::uint32_t pluginCount(clap_plugin_factory_t const*) noexcept { return 1; }

clap_plugin_descriptor_t const* pluginDescriptor(clap_plugin_factory_t const*, std::uint32_t index) noexcept {
    return index == 0 ? &theDescriptor : nullptr;
}

// The id is compared by content, since a host may pass its own copy of the string. A refusal and a
// failed createPlugin both give null.
clap_plugin_t const* makePlugin(clap_plugin_factory_t const*, clap_host_t const* host, char const* id) noexcept {
    if (host == nullptr || id == nullptr || std::strcmp(id, theDescriptor.id) != 0) return nullptr;
    if (host->clap_version.major == 0) return nullptr;
    return createPlugin(host);
}

clap_plugin_factory_t const theFactory{pluginCount, pluginDescriptor, makePlugin};

}  // namespace

clap_plugin_descriptor_t const& descriptor() { return theDescriptor; }

bool init(char const*) noexcept { return true; }

void deinit() noexcept {}

// Null for another id tells the host that this kind of factory is not offered.
void const* factory(char const* id) noexcept {
    return id != nullptr && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &theFactory : nullptr;
}

}  // namespace kv::host::clap

// The extern "C" gives the constant external linkage under its plain name, which is what a host
// looks up.
extern "C" CLAP_EXPORT clap_plugin_entry_t const clap_entry{
    kv::host::clap::version,
    kv::host::clap::init,
    kv::host::clap::deinit,
    kv::host::clap::factory,
};
