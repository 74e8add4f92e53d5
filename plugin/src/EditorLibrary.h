#pragma once

#include <string>

#include "EditorInterface.h"

namespace kv::host::clap {

/// The editor file beside the plug-in file exists (nothing is loaded to find out).
bool editorFileFound();

/// The editor file's table, loaded on first use and kept for the process (GTK starts
/// threads that outlive any editor); null, with `why` saying why, when the file cannot
/// be loaded or comes from another build. Main thread.
EditorInterface const* editorInterface(std::string& why);

}  // namespace kv::host::clap
