/*
 * Looks for updates, downloads them and starts their install. Requests from the page come in
 * through `handle` and the periodic check through `checkIfDue`, while the network work runs on a
 * single worker thread, so the updater is reached from both threads. `checking` admits one worker
 * at a time, and `cancelled` tells the worker and its transport to give up. An install is only
 * requested while the app runs; a separate program carries it out, started at the next quit or
 * launch.
 */
#include "kv/app/AppUpdates.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "kv/base/EngineVersion.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/platform/Desktop.h"
#include "kv/platform/Folders.h"
#include "kv/platform/HttpsTransport.h"
#include "kv/platform/Process.h"
#include "kv/protocol/Reply.h"
#include "kv/protocol/Requests.h"
#include "kv/update/Appcast.h"
#include "kv/update/Changelog.h"
#include "kv/update/Install.h"

// The build settings; empty unless the build names them.
#ifndef KV_UPDATE_APPCAST_URL
#define KV_UPDATE_APPCAST_URL ""
#endif
#ifndef KV_UPDATE_PUBLIC_KEY
#define KV_UPDATE_PUBLIC_KEY ""
#endif

namespace kv::app {
namespace {

using protocol::answer;
using protocol::failure;

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The values are matched by position, so their order must follow the fields of
// update::Updater::Options.
update::Updater::Options updaterOptions(AppUpdates::Options const& options) {
    return {options.folder,     std::string(engineVersionString()),
            options.appcastUrl, update::currentPlatform(),
            options.publicKey,  options.installRoot};
}

}  // namespace

AppUpdates::Options AppUpdates::defaults() {
    Options options;
    std::filesystem::path const support = platform::applicationSupport();
    if (!support.empty()) options.folder = support / "Korvel" / "Updates";
    options.appcastUrl = KV_UPDATE_APPCAST_URL;
    options.publicKey = KV_UPDATE_PUBLIC_KEY;
    options.installRoot = platform::currentApplication();
    options.start = [](std::string const& program, std::vector<std::string> const& arguments) {
        return platform::startDetached(program, arguments);
    };
    options.reveal = [](std::filesystem::path const& file) { return platform::reveal(file); };
    options.processId = static_cast<int>(::getpid());
    return options;
}

AppUpdates::AppUpdates() : AppUpdates(defaults()) {}

// The parameter is moved from first, so everything after it reads `this->options`. Members are
// initialised in the order the class declares them, which means `options` must be declared before
// `updater`.
AppUpdates::AppUpdates(Options options)
    : options(std::move(options)),
      updater(updaterOptions(this->options)),
      cancelled(std::make_shared<std::atomic<bool>>(false)) {
    platform::HttpsOptions https;
    // Shared with the transport, so the flag lives as long as either side still holds it.
    https.cancel = cancelled;
    https.allowLoopback = false;
    https.caFile = this->options.caFile;
    transport = platform::httpsTransport(std::move(https));
    update::settleInterruptedInstall(this->options.installRoot);
    updater.launched(update::changelogText());
}

// The flag is raised before the join, otherwise the join could wait for a whole download. The join
// itself is required: destroying a std::thread that is still joinable ends the program.
AppUpdates::~AppUpdates() {
    cancelled->store(true);
    join();
}

void AppUpdates::join() {
    if (worker.joinable()) worker.join();
}

json AppUpdates::state() {
    return updater.state();
}

void AppUpdates::checkIfDue() {
    if (updater.due(secondsNow())) startCheck();
}

bool AppUpdates::startCheck() {
    // The exchange tests and claims in one step: with a check under way it yields true, and this
    // call returns false without starting anything. The join below is needed even for a finished
    // worker, because assigning over a joinable std::thread ends the program.
    if (checking.exchange(true)) return false;
    join();  // an earlier worker has finished: it clears `checking` last
    updater.setBusy("checking");
    worker = std::thread([this] { runCheck(); });
    return true;
}

void AppUpdates::runCheck() {
    std::string const error = updater.check(transport, secondsNow());
    // The flag is read again between the two steps, so a quit during the check does not go on to
    // start a download.
    if (error.empty() && updater.needsDownload() && !cancelled->load()) {
        updater.setBusy("downloading");
        (void)updater.download(transport);  // the updater keeps any failure in its state
    }
    // Must come before `checking` is cleared. The other way round, a new check could start in
    // between and have its "checking" state wiped by this worker.
    updater.setBusy({});
    checking.store(false);
}

protocol::RequestTable<AppUpdates::Handler> const& AppUpdates::requestTable() {
    static protocol::RequestTable<Handler> const table = [] {
        protocol::RequestTable<Handler> t("the updater");
        // The names are taken by position: reordering updateRequests would tie them to the wrong
        // handlers, and a sixth entry would not compile.
        auto const [get, check, set, install, dismiss] = protocol::requests::updateRequests;
        t.bind(get, [](AppUpdates& self, json const&) { return answer(self.updater.state()); });
        t.bind(check, [](AppUpdates& self, json const&) {
            if (jsonRead::text(self.updater.state(), "url").empty())
                return failure("this build has no address to look for updates at");
            // The result is dropped because a check already under way serves as well. The answer
            // goes out at once with the current state, not with the outcome of the check.
            self.startCheck();
            return answer(self.updater.state());
        });
        t.bind(set, [](AppUpdates& self, json const& argument) {
            std::string const error = self.updater.set(argument);
            if (!error.empty()) return failure(error);
            return answer(self.updater.state());
        });
        t.bind(install, [](AppUpdates& self, json const&) {
            json const current = self.updater.state();
            json const& staged = jsonRead::object(current, "staged");
            // A "manual" update is only shown to the user as a file, with no install requested.
            // For other kinds requestInstall records the wish, and installOnQuit or
            // installAtLaunch acts on it later.
            if (jsonRead::text(staged, "kind") == "manual") {
                if (self.options.reveal) (void)self.options.reveal(jsonRead::text(staged, "file"));
                return answer(current);
            }
            std::string const error = self.updater.requestInstall();
            if (!error.empty()) return failure(error);
            return answer(self.updater.state());
        });
        t.bind(dismiss, [](AppUpdates& self, json const&) {
            self.updater.dismissWhatsNew();
            return answer(self.updater.state());
        });
        return t;
    }();
    return table;
}

json AppUpdates::handle(std::string_view name, json const& argument) {
    // Anything a handler throws as a std::exception becomes a failure reply, so the page still
    // gets an answer.
    try {
        Handler const* handler = requestTable().find(name);
        if (handler == nullptr) return failure(protocol::unknownRequest(name));
        return (*handler)(*this, argument);
    } catch (std::exception const& error) {
        return failure(std::string("the update request failed: ") + error.what());
    }
}

bool AppUpdates::startInstall(bool relaunch) {
    std::optional<update::Staged> const staged = updater.staged();
    if (!staged) return false;
    // The script moves and deletes the folder it is given: only a self-contained install
    // folder is handed to it.
    if (!update::installRootProblem(options.installRoot).empty()) return false;
    std::optional<update::Command> const command =
        update::installCommand(staged->kind, staged->file.string(), options.installRoot.string(),
                               options.processId, relaunch, staged->sha256);
    if (!command || !options.start) return false;
    // The updater is told before the program starts, and so also when that start then fails.
    updater.installStarted();
    return options.start(command->program, command->arguments);
}

// True means the install program is running and will relaunch the app, so the caller should end
// this run, as runApp does.
bool AppUpdates::installAtLaunch() {
    return updater.installRequested() && startInstall(true);
}

bool AppUpdates::installOnQuit() {
    // The worker is stopped first so that it cannot change the staged update while it is being
    // read. `cancelled` stays set afterwards, so call this only when the app is about to end.
    cancelled->store(true);
    join();
    return updater.installRequested() && startInstall(false);
}

}  // namespace kv::app
