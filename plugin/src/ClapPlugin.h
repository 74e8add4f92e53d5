#pragma once

#include <clap/host.h>
#include <clap/plugin.h>
#include <clap/version.h>

/// The plug-in's face towards a CLAP host, shared by the entry and the plug-in object.
namespace kv::host::clap {

/// The CLAP version the plug-in reports: that of the headers it is built against, whose
/// structures it hands out.
inline constexpr clap_version_t version = CLAP_VERSION_INIT;

/// The one descriptor ("audio.korvel.instrument").
clap_plugin_descriptor_t const& descriptor();

/// A new plug-in instance, not yet initialised, for a host the factory accepted; null when
/// making it fails. The host owns it until it calls `destroy`. Main thread.
clap_plugin_t const* createPlugin(clap_host_t const* host) noexcept;

}  // namespace kv::host::clap
