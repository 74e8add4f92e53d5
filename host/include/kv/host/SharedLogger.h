#pragma once

#include <memory>

#include "kv/diag/Logger.h"

/// The one diagnostic log of the process, in Korvel/Logs under the user data root. Every
/// holder (each plug-in instance, the app's entry point) keeps the pointer for as long as
/// it logs; the log lives while anyone holds it and is made again when someone asks after
/// all holders let go. The start-up line is written once per process, by the first log.
namespace kv::sharedLogger {

/// The live log, or a new one (started; the process's first with its start-up line). Any
/// thread.
std::shared_ptr<diag::Logger> get();

}  // namespace kv::sharedLogger
