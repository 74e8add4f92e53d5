/*
 * Keeps one JACK client open purely to learn whether the server is alive and which MIDI sources it
 * has. Each successful connection gets a new number, its life, which callers keep and later test
 * with `ended`. libjack's shutdown callback only sets an atomic flag; the next `life` call retires
 * the dead client and tries to connect again.
 */
#include "kv/app/JackWatch.h"

#include <jack/jack.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kv::app {

namespace {

std::mutex watchMutex;
jack_client_t* watchClient = nullptr;            // guarded by watchMutex
std::atomic<std::uint64_t> currentLife{0};       // 0 until a server answered
std::atomic<bool> currentEnded{false};

/// Clients whose server went away: never closed, kept reachable for the process's life.
std::vector<jack_client_t*>& endedClients() {
    static auto* clients = new std::vector<jack_client_t*>();
    return *clients;
}

void quiet(char const*) {}

}  // namespace

JackWatch& JackWatch::shared() {
    static JackWatch watch;
    return watch;
}

std::uint64_t JackWatch::life() {
    std::lock_guard lock(watchMutex);
    if (watchClient != nullptr && !currentEnded.load()) return currentLife.load();
    if (watchClient != nullptr) endedClients().push_back(watchClient);
    watchClient = nullptr;
    jack_status_t status{};
    // JackNoStartServer keeps a mere query from launching a server. On failure the counter stays
    // put, so lives already handed out still count as ended.
    jack_client_t* client = jack_client_open("Korvel watch", JackNoStartServer, &status);
    if (client == nullptr) return 0;
    currentEnded.store(false);
    currentLife.fetch_add(1);
    jack_on_shutdown(client, &JackWatch::onShutdown, this);
    watchClient = client;
    return currentLife.load();
}

// Takes no lock. Life 1 ends when the flag is set, and stays ended after a reconnect clears the
// flag, because the counter is then 2.
bool JackWatch::ended(std::uint64_t life) const noexcept {
    if (life == 0) return false;
    return life != currentLife.load() || currentEnded.load();
}

std::vector<std::string> JackWatch::midiSources() {
    // Called before locking, since `life` takes the same non-recursive mutex.
    if (life() == 0) return {};
    std::lock_guard lock(watchMutex);
    std::vector<std::string> names;
    if (watchClient == nullptr || currentEnded.load()) return names;
    char const** const ports = jack_get_ports(watchClient, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    if (ports == nullptr) return names;
    for (char const** port = ports; *port != nullptr; ++port) names.emplace_back(*port);
    jack_free(static_cast<void*>(ports));
    return names;
}

// libjack's thread, when the server shuts the watch down or goes away.
void JackWatch::onShutdown(void*) noexcept { currentEnded.store(true); }

void quietJack() {
    jack_set_error_function(&quiet);
    jack_set_info_function(&quiet);
}

}  // namespace kv::app
