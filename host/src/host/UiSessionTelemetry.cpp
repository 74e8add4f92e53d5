#include "kv/host/UiSession.h"

namespace kv::host {

// Telemetry frames come from the endpoint's telemetry pump (`BridgeEndpoint::sendTelemetry`);
// this endpoint has none yet, so the tick sends nothing.
void UiSession::sendTelemetry() {}

}  // namespace kv::host
