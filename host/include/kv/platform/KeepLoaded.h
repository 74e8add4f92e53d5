#pragma once

namespace kv::platform {

/// Marks the shared object holding this code as never to be unloaded, so that a thread
/// left running (a worker stuck in a name look-up that no flag can stop) never runs code
/// a host has unloaded with the plug-in. Costs nothing in the app, whose code is the
/// program itself. Any thread; the second and later calls do nothing.
void keepCodeLoaded() noexcept;

}  // namespace kv::platform
