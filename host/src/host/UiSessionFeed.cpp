#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kv/feed/Client.h"
#include "kv/host/UiSession.h"
#include "kv/platform/FileDialog.h"
#include "kv/protocol/Reply.h"

namespace kv::host {

namespace {

std::int64_t wallClockSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void UiSession::fetchFeed(std::string_view name, json const& argument, Reply reply) {
    bool const refresh = name == "feed.refresh";
    std::string id;
    if (!refresh) {
        auto const member = argument.is_object() ? argument.find("id") : argument.end();
        if (!argument.is_object() || member == argument.end() || !member->is_string()) {
            // The endpoint refuses it in its own words.
            reply(bridge.handle(name, argument));
            return;
        }
        id = member->get<std::string>();
    }
    std::weak_ptr<Shared> weak = shared;
    // The worker may outlive the session (a look-up that hangs is let go), so it reads and
    // writes the feed's files through a client of its own over the endpoint's folder: the
    // files are written atomically, one at a time, so the two clients never see half a file.
    auto client = std::make_shared<feed::Client>(bridge.feed.folderPath());
    startWorker([weak, client, transport = shared->transport, refresh, id = std::move(id),
                 reply = std::move(reply)](std::shared_ptr<std::atomic<bool>> finished) mutable {
        std::string error;
        feed::Download download;
        if (refresh)
            error = client->refresh(transport, wallClockSeconds());
        else
            download = client->download(id, transport);
        platform::postToMain([weak, finished, refresh, error = std::move(error),
                              download = std::move(download), reply = std::move(reply)]() mutable {
            auto const state = weak.lock();
            if (!state || !state->owner) return;
            finished->store(true);
            if (!refresh)
                state->owner->installFeedDownload(std::move(download), std::move(reply));
            else if (!error.empty())
                reply(protocol::failure(error));
            else
                reply(state->owner->bridge.handle("feed.get", json::object()));
        });
    });
}

void UiSession::installFeedDownload(feed::Download download, Reply reply) {
    feed::Item item = download.item;
    installOnPool(
        bridge.feedInstallAsked(std::move(download)),
        [this, item = std::move(item)](pack::Installed const& installed) {
            return bridge.feedPackInstallReply(item, installed);
        },
        std::move(reply));
}

}  // namespace kv::host
