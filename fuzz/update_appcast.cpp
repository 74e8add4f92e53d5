// Links: app
// The appcast reader and the choice of the release to offer: a refusal has a reason, a
// kept release has a usable download for every platform it lists, and the release
// offered is newer than the running version and fits the channel.

#include <cstdlib>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/update/Appcast.h"
#include "kv/update/Version.h"

KV_FUZZ_TARGET(update_appcast) {
    std::string error;
    auto const appcast = kv::update::readAppcast(kv::fuzz::textOf(data, size),
                                                 "https://updates.example/korvel/appcast.json", error);
    if (appcast.has_value() == !error.empty()) std::abort();
    if (!appcast) return 0;
    if (appcast->releases.size() > kv::update::maxReleases) std::abort();
    for (kv::update::Release const& release : appcast->releases) {
        if (release.downloads.empty() || !kv::update::parseVersion(release.version)) std::abort();
        if (kv::update::isPrerelease(release.version) && release.channel != kv::update::Channel::beta)
            std::abort();
        for (auto const& [platform, download] : release.downloads)
            if (!download.url.starts_with("https://") || download.sha256.size() != 64 || download.size == 0 ||
                download.size > kv::update::maxDownloadBytes)
                std::abort();
    }
    for (kv::update::Channel const channel : {kv::update::Channel::stable, kv::update::Channel::beta}) {
        auto const offered = kv::update::newestFor(*appcast, "1.0.0", channel, "linux");
        if (!offered) continue;
        if (kv::update::compareVersions(offered->version, "1.0.0") <= 0) std::abort();
        if (!offered->downloads.contains("linux")) std::abort();
        if (channel == kv::update::Channel::stable &&
            (offered->channel == kv::update::Channel::beta || kv::update::isPrerelease(offered->version)))
            std::abort();
    }
    return 0;
}
