#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kv/base/Json.h"
#include "kv/feed/Transport.h"

namespace kv::host {

/// What a host gives its page session; moved into it.
struct UiSessionOptions {
    /// Answers one page request; the reply function may be called now or later, from the
    /// main thread.
    using Reply = std::function<void(json)>;
    /// Asks the user whether a pack's native code may be installed: the pack's name, the
    /// installer's warning, and the answer to give once (true only for the user's yes).
    using NativeConfirmation =
        std::function<void(std::string const& pack, std::string const& warning, std::function<void(bool)> answer)>;

    /// "standalone" (the app) or "plugin".
    std::string hostName;
    /// Capability flags that change or add to the defaults the page is told.
    json features = json::object();
    /// Tried before everything else: true when it took the request (and answers through
    /// the reply, which it may move out); false leaves the reply in place.
    std::function<bool(std::string_view name, json const& argument, Reply& reply)> extraHandler;
    /// Adds the host's own sections to the diagnostics report's "sections" object.
    std::function<void(json& sections)> diagnosticsSections;
    /// Called once per session when the page is shown.
    std::function<void()> pageShown;

    /// Stand-ins that only tests set: a feedback server in place of the build's, the
    /// certificate authorities the session's transport trusts in place of the system's,
    /// the question about a pack's native code in place of the native dialog, and a
    /// transport in place of the HTTPS one (when set, `caFile` is not used).
    struct Testing {
        std::optional<std::string> feedbackServer;
        std::filesystem::path caFile;
        NativeConfirmation confirmNative;
        feed::Transport transport;
    };
    Testing testing;
};

}  // namespace kv::host
