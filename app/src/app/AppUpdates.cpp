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

json updateSuccess(json value) {
    return {{"ok", true}, {"value", std::move(value)}};
}

json updateFailure(std::string const& text) {
    return {{"ok", false}, {"error", text}};
}

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

AppUpdates::AppUpdates(Options options)
    : options(std::move(options)),
      updater(updaterOptions(this->options)),
      cancelled(std::make_shared<std::atomic<bool>>(false)) {
    platform::HttpsOptions https;
    https.cancel = cancelled;
    https.allowLoopback = false;
    https.caFile = this->options.caFile;
    transport = platform::httpsTransport(std::move(https));
    update::settleInterruptedInstall(this->options.installRoot);
    updater.launched(update::changelogText());
}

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
    if (checking.exchange(true)) return false;
    join();  // an earlier worker has finished: it clears `checking` last
    updater.setBusy("checking");
    worker = std::thread([this] { runCheck(); });
    return true;
}

void AppUpdates::runCheck() {
    std::string const error = updater.check(transport, secondsNow());
    if (error.empty() && updater.needsDownload() && !cancelled->load()) {
        updater.setBusy("downloading");
        (void)updater.download(transport);  // the updater keeps any failure in its state
    }
    updater.setBusy({});
    checking.store(false);
}

json AppUpdates::handle(std::string_view name, json const& argument) {
    try {
        if (name == "update.get") return updateSuccess(updater.state());
        if (name == "update.check") {
            if (jsonRead::text(updater.state(), "url").empty())
                return updateFailure("this build has no address to look for updates at");
            startCheck();
            return updateSuccess(updater.state());
        }
        if (name == "update.set") {
            std::string const error = updater.set(argument);
            if (!error.empty()) return updateFailure(error);
            return updateSuccess(updater.state());
        }
        if (name == "update.install") {
            json const current = updater.state();
            json const& staged = jsonRead::object(current, "staged");
            if (jsonRead::text(staged, "kind") == "manual") {
                if (options.reveal) (void)options.reveal(jsonRead::text(staged, "file"));
                return updateSuccess(current);
            }
            std::string const error = updater.requestInstall();
            if (!error.empty()) return updateFailure(error);
            return updateSuccess(updater.state());
        }
        if (name == "update.dismiss") {
            updater.dismissWhatsNew();
            return updateSuccess(updater.state());
        }
        return updateFailure("unknown request '" + std::string(name) + "'");
    } catch (std::exception const& failure) {
        return updateFailure(std::string("the update request failed: ") + failure.what());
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
    updater.installStarted();
    return options.start(command->program, command->arguments);
}

bool AppUpdates::installAtLaunch() {
    return updater.installRequested() && startInstall(true);
}

bool AppUpdates::installOnQuit() {
    cancelled->store(true);
    join();
    return updater.installRequested() && startInstall(false);
}

}  // namespace kv::app
