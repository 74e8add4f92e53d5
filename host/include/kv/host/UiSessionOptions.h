#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kv/base/Json.h"

namespace kv::host {

/// What a host gives its page session; moved into it.
struct UiSessionOptions {
    /// Answers one page request; the reply function may be called now or later, from the
    /// main thread.
    using Reply = std::function<void(json)>;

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

    /// Stand-ins that only tests set: a feedback server in place of the build's, and the
    /// certificate authorities the session's transport trusts in place of the system's.
    struct Testing {
        std::optional<std::string> feedbackServer;
        std::filesystem::path caFile;
    };
    Testing testing;
};

}  // namespace kv::host
