/*
 * Runs a private jackd with the dummy driver as a child process, under a name of its own, and
 * points the JACK environment variables at it while the object lives. Starting means spawning and
 * then probing with a short-lived client until one connects. Stopping asks politely, then kills. A
 * server killed on purpose cannot tidy up after itself, so a later stop runs one more server under
 * the same name and then deletes the semaphore files that are left.
 */
#include "JackServer.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::test {

namespace {

// Keeps an unset variable (nullopt) apart from an empty one, so that restore can unset it again.
std::optional<std::string> environment(char const* key) {
    char const* value = std::getenv(key);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore(char const* key, std::optional<std::string> const& value) {
    if (value) setenv(key, value->c_str(), 1);
    else unsetenv(key);
}

/// Reaps the child, waiting at most `limit`; true when it is gone.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t const done = waitpid(pid, &status, WNOHANG);
        // waitpid gives 0 while the child still runs; ECHILD means there is no such child left to
        // wait for.
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

bool jackServerAnswers(std::string const& name) {
    jack_status_t status{};
    // JackNoStartServer keeps the probe from launching a server itself, which would make it
    // succeed for the wrong reason; JackServerName makes the call read the name passed last.
    jack_client_t* client =
        jack_client_open("kvtest probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                         name.c_str());
    if (client == nullptr) return false;
    jack_client_close(client);
    return true;
}

namespace {
void quiet(char const*) {}
}  // namespace

JackServer::JackServer(int framesPerPeriod) : period(framesPerPeriod) {
    // libjack reports every refused connection while the server starts up.
    jack_set_error_function(&quiet);
    jack_set_info_function(&quiet);
    static std::atomic<int> count{0};
    // The process id separates test programs running at the same time and the counter separates
    // servers within one, as in kvtest-4711-0 and kvtest-4711-1.
    serverName = "kvtest-" + std::to_string(getpid()) + "-" + std::to_string(count++);
    previousServer = environment("JACK_DEFAULT_SERVER");
    previousNoStart = environment("JACK_NO_START_SERVER");
    setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);

    start();
}

bool JackServer::start() {
    // A client that misses its cycle by more than the timeout is dropped; on a loaded test
    // machine (sanitized programs, parallel tests) the default half second is too short.
    std::vector<std::string> arguments{"jackd", "--no-realtime", "-n", serverName, "-t", "5000", "-d", "dummy",
                                       "-r",    "48000",         "-p", std::to_string(period), "-C", "4", "-P", "1"};
    // The pointers refer into `arguments`, which must stay unchanged until the spawn has returned.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The server is chatty (every dummy-driver xrun is a line): its output goes nowhere.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int const spawned = posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid = -1;
        failure = "could not start jackd (is jackd2 installed?)";
        return false;
    }
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!jackServerAnswers(serverName)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // This waitpid has already reaped the child, so its number may be reused by the
            // system; forgetting it keeps a later stop from signalling a stranger.
            pid = -1;
            failure = "jackd exited before a client could connect";
            return false;
        }
        if (std::chrono::steady_clock::now() >= until) {
            // Does not come back here through reclaim, because `killed` is false whenever start
            // runs.
            stop();
            failure = "jackd did not accept a client within 20 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Cleans up after a SIGKILL by letting a new server of the same name start and end in an orderly
// way. `killed` must be cleared first: stop calls this method while it is set, so the two would
// otherwise recurse.
void JackServer::reclaim() {
    killed = false;
    if (start()) stop();
    removeSemaphores();
}

void JackServer::removeSemaphores() {
    std::error_code ignored;
    // The underscores on both sides keep a name from matching a longer one: _kvtest-12-1_ is not
    // found in a file for kvtest-12-10.
    std::string const marker = "_" + serverName + "_";
    for (auto const& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        std::string const file = entry.path().filename().string();
        if (file.starts_with("jack_sem.") && file.find(marker) != std::string::npos)
            std::filesystem::remove(entry.path(), ignored);
    }
}

JackServer::~JackServer() {
    // Comes before the variables are restored, since stop may spawn another server, which inherits
    // this environment.
    stop();
    restore("JACK_DEFAULT_SERVER", previousServer);
    restore("JACK_NO_START_SERVER", previousNoStart);
}

void JackServer::kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    // Reaping before returning means the process is really gone when the caller goes on.
    reap(pid, std::chrono::seconds(10));
    pid = -1;
    killed = true;
}

bool JackServer::restart() {
    if (pid > 0) return true;
    // The new server takes over the killed one's name, so no extra reclaiming run is due;
    // `restarted` makes stop remove the semaphore files instead.
    killed = false;
    restarted = true;
    failure.reset();
    return start();
}

void JackServer::stop() {
    // Reclaiming ends with `pid` at -1, so the next line then returns.
    if (killed) reclaim();
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!reap(pid, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(10));
    }
    pid = -1;
    if (restarted) removeSemaphores();
}

}  // namespace kv::test
