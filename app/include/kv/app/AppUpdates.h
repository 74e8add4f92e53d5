#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kv/base/JsonFwd.h"
#include "kv/feed/Transport.h"
#include "kv/protocol/RequestTable.h"
#include "kv/protocol/Requests.h"
#include "kv/update/Updater.h"

/// The app's part around the updater: it runs checks, and the download that may follow,
/// on one worker thread when a check is due or the page asks; answers the page's five
/// update requests; and starts the install of a requested update at launch or on quit.
/// The entry point owns it. Main thread, but the worker it runs itself.
namespace kv::app {

class AppUpdates {
public:
    /// The page's update requests.
    static constexpr auto const& requestNames = protocol::requests::updateRequests;

    /// What the app's build and machine give; tests replace any of it.
    struct Options {
        std::filesystem::path folder;  ///< the Updates folder
        std::string appcastUrl;        ///< empty: no checks
        std::string publicKey;         ///< base64 Ed25519 key; empty: no downloads
        std::filesystem::path installRoot;
        /// Certificate authorities trusted in place of the system's: tests only.
        std::filesystem::path caFile;
        /// Starts the install command detached; true when it started.
        std::function<bool(std::string const& program, std::vector<std::string> const& arguments)> start;
        /// Shows a downloaded file in the file manager ("manual" updates).
        std::function<bool(std::filesystem::path const& file)> reveal;
        /// The process the install script waits for.
        int processId = 0;
    };

    /// The build's settings: ~/.config/Korvel/Updates, the appcast address and update
    /// key the build was configured with, the running install folder, the real process
    /// start and file manager, and this process's id.
    static Options defaults();

    AppUpdates();
    explicit AppUpdates(Options options);
    /// Stops a transfer in flight and waits for the worker.
    ~AppUpdates();
    AppUpdates(AppUpdates const&) = delete;
    AppUpdates& operator=(AppUpdates const&) = delete;

    /// Starts a check when one is due now (the timer asks now and then).
    void checkIfDue();
    /// Starts a check unless one runs; whether it started one.
    bool startCheck();
    /// The reply envelope to one of the update requests.
    [[nodiscard]] json handle(std::string_view name, json const& argument);
    using Handler = std::function<json(AppUpdates&, json const& argument)>;
    /// The update requests, bound once.
    static protocol::RequestTable<Handler> const& requestTable();
    /// Before anything else of the app is made: starts a requested install with
    /// relaunching; true when the install script started (the app then exits).
    bool installAtLaunch();
    /// At the end of a run: stops a transfer, waits for the worker and starts a requested
    /// install without relaunching; true when the script started.
    bool installOnQuit();
    /// Waits for the worker when there is one.
    void join();

    /// What a check changed, for the app's tick to compare ("update.changed").
    [[nodiscard]] std::uint64_t changeCount() const noexcept { return updater.changeCount(); }
    [[nodiscard]] json state();

private:
    bool startInstall(bool relaunch);
    void runCheck();

    Options options;
    update::Updater updater;
    std::shared_ptr<std::atomic<bool>> cancelled;
    feed::Transport transport;
    std::atomic<bool> checking{false};
    std::thread worker;
};

}  // namespace kv::app
