#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "kv/feed/Transport.h"

/// The program's real transport: every download and upload of the feed client, the
/// updater and the feedback sender goes through the function httpsTransport makes.
namespace kv::platform {

/// What the transport keeps for all of its calls.
struct HttpsOptions {
    /// Set by the owner when it shuts down: a call in flight looks at it every 100 ms and
    /// then ends with "the download was stopped", so no worker stays blocked in a download.
    std::shared_ptr<std::atomic<bool>> cancel;
    /// Lets "http://127.0.0.1" (followed by ":", "/" or nothing) through without the
    /// https rule, for loopback test servers. The program's own transports leave it off.
    bool allowLoopback = false;
    /// A PEM file of certificate authorities trusted in place of the system's. Only tests
    /// set it, to trust the authority of their own TLS server; checks stay on either way.
    std::filesystem::path caFile;
};

/// A transport over libcurl. Each call is a fresh, synchronous exchange that keeps
/// nothing afterwards (no cookies, cache or open connections): a GET, or with a body a
/// POST of JSON, with the headers "Accept: */*", "Cache-Control: no-cache" and
/// "User-Agent: Korvel". Only https addresses are fetched, with the certificate and host
/// name checked; at most five redirects are followed, each to https, and only when the
/// request asks for it. Failures come back as the response's error text, one of:
/// "only https addresses are fetched", "the address is not one", "the server answered N",
/// "it is larger than N bytes", "it was redirected too often, or away from https",
/// "the address was redirected", "it took too long", "the download was stopped",
/// "no answer from HOST (offline, or the address is wrong)", "the server's certificate is
/// not for HOST" (a trusted certificate made out to another name), "the connection broke".
///
/// The function may be copied and called from several threads at once; a call blocks
/// its thread, so it belongs on worker threads, never on the main or audio thread.
[[nodiscard]] kv::feed::Transport httpsTransport(HttpsOptions options);

}  // namespace kv::platform
