#pragma once

#include <string>

#include "EditorInterface.h"

namespace kv::host::clap {

/// The editor file beside the plug-in file exists (nothing is loaded to find out).
bool editorFileFound();

/// Starts loading the editor file, with its libraries, on a thread of its own, once per
/// process, so that a host's first `gui.create` finds them loaded instead of holding its
/// main thread for them. For an instance the host has activated: a scan never pays for
/// them. Main thread.
void preloadEditor();

/// The editor file's table, loaded on first use (or taken from the load `preloadEditor`
/// started, waiting for it to end) and kept for the process (GTK starts threads that
/// outlive any editor); null, with `why` saying why, when the file cannot be loaded or
/// comes from another build. Main thread.
EditorInterface const* editorInterface(std::string& why);

}  // namespace kv::host::clap
