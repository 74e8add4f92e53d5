#pragma once

#include <vector>

#include "kv/protocol/RequestTable.h"

namespace kv::app {

/// What every owner of page requests binds, in the order a request from the app's page
/// meets them: the app's parts and the parts they hand requests to, the page session and
/// the tone matcher, then the engine's endpoint.
std::vector<protocol::OwnerBindings> requestOwners();

}  // namespace kv::app
