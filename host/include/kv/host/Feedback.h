#pragma once

#include <string>
#include <string_view>

#include "kv/base/JsonFwd.h"
#include "kv/feed/Transport.h"

namespace kv::host {

/// The base address of the server that takes feedback, set when the product is built
/// (KV_FEEDBACK_SERVER); empty when the build has none.
extern std::string_view const feedbackServer;

/// The answer to feedback when there is nowhere to send it.
inline constexpr std::string_view noFeedbackServer = "this build of Korvel has no server to send feedback to";

/// Posts one feedback message to `server` + "/v1/feedback" through `transport`; gives
/// the error text for the page, empty when the server took it. Blocks: worker threads
/// only.
std::string sendFeedbackReport(json const& message, feed::Transport const& transport,
                               std::string_view server = feedbackServer);

}  // namespace kv::host
