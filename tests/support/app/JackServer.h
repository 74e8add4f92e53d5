#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kv::test {

/// A private JACK server on the dummy driver for one test or fixture:
/// `jackd --no-realtime -n <unique name> -d dummy -r 48000 -p 256 -C 4 -P 1`, so its
/// "system" device has 4 capture and 1 playback channel at 48000 Hz in 256-frame periods
/// (or the period given).
/// The constructor sets JACK_DEFAULT_SERVER to the server's name and JACK_NO_START_SERVER
/// to 1 (so no client ever starts a server of its own), starts it and waits until a
/// client can connect; the destructor stops it by its process id and restores the
/// environment. Nothing is started by hand or by CI. One at a time per process.
class JackServer {
public:
    explicit JackServer(int period = 256);
    ~JackServer();
    JackServer(JackServer const&) = delete;
    JackServer& operator=(JackServer const&) = delete;

    /// Why the server is not up, or nothing when clients can connect.
    std::optional<std::string> const& problem() const { return failure; }
    std::string const& name() const { return serverName; }

    /// Kills the server at once (SIGKILL), as a crash would, and reaps it.
    void kill();
    /// Starts a killed server again under its name (which also reclaims its registry
    /// entry); false with `problem` set when no client can connect.
    bool restart();
    /// Stops the server (SIGTERM, SIGKILL after 5 s) and reaps it. Idempotent. After a
    /// kill it also clears what the killed server left behind (see below).
    void stop();

private:
    /// Starts jackd under our name; false with `failure` set when no client can connect.
    bool start();
    /// A killed server keeps its entry in JACK's machine-wide registry of at most 8
    /// servers, and only a server starting under the same name reclaims it: so it is
    /// started once more and stopped properly, and the killed clients' semaphore files go.
    void reclaim();
    void removeSemaphores();

    std::string serverName;
    int period;
    pid_t pid = -1;
    bool killed = false;
    bool restarted = false;  ///< killed once: its killed clients' semaphore files go at the stop
    std::optional<std::string> failure;
    std::optional<std::string> previousServer;
    std::optional<std::string> previousNoStart;
};

/// Whether a client can connect to the named server now.
bool jackServerAnswers(std::string const& name);

}  // namespace kv::test
