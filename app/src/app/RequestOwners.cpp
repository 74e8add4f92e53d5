/*
 * Gathers the bound request tables of the types that answer requests into one list. The tables
 * come from static functions, so no owner has to exist yet; a type missing here has its table left
 * out of the list.
 */
#include "kv/app/RequestOwners.h"

#include "kv/app/AppParts.h"
#include "kv/app/AppUpdates.h"
#include "kv/backing/BackingTrack.h"
#include "kv/host/UiSession.h"
#include "kv/practice/PracticeLog.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/record/Recorder.h"
#include "kv/tonematch/ToneMatcher.h"

namespace kv::app {

std::vector<protocol::OwnerBindings> requestOwners() {
    return {AppParts::requestTable().bound(),
            record::Recorder::requestTable().bound(),
            AppUpdates::requestTable().bound(),
            practice::PracticeLog::requestTable().bound(),
            backing::BackingTrack::requestTable().bound(),
            host::UiSession::requestTable().bound(),
            ToneMatcher::requestTable().bound(),
            BridgeEndpoint::requestTable().bound()};
}

}  // namespace kv::app
