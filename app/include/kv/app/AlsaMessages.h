#pragma once

#include <memory>

#include "kv/diag/Logger.h"

namespace kv::app {

/// Sends the ALSA library's own messages ("cannot find card '0'", one per probed device)
/// to the log at debug level instead of standard error, where a start printed hundreds of
/// lines that said nothing to a player.
///
/// ALSA calls its handler on whichever thread met the problem, the sound card's stream
/// thread included, so the handler only formats into a stack buffer and writes one line to
/// a non-blocking pipe (dropped when the pipe is full); the main loop reads the pipe and
/// logs. Made and destroyed on the main thread, at most one at a time; lines still in the
/// pipe when it is destroyed are logged then.
class AlsaMessages {
public:
    explicit AlsaMessages(std::shared_ptr<diag::Logger> log);
    ~AlsaMessages();
    AlsaMessages(AlsaMessages const&) = delete;
    AlsaMessages& operator=(AlsaMessages const&) = delete;

    /// Logs the lines waiting in the pipe. Main thread; the main loop calls it by itself.
    void drain();

private:
    std::shared_ptr<diag::Logger> log;
    int readEnd = -1;
    unsigned watch = 0;
};

}  // namespace kv::app
