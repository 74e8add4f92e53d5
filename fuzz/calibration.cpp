// Links: app
// calibration.json (shared with the plug-in) and the app's "audio" setting: both readers
// take any JSON without throwing, and what they read survives writing and reading again.
// A leading byte picks the reader; the rest is the document.

#include <cstdlib>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/JsonParse.h"
#include "kv/audio/Calibration.h"
#include "kv/audio/Settings.h"
#include "kv/base/Json.h"

namespace {

template <typename Record>
void roundTrip(kv::json const& document) {
    Record const record = Record::fromJson(document);
    std::string const written = record.toJson().dump(-1, ' ', false, kv::json::error_handler_t::replace);
    Record const again = Record::fromJson(kv::json::parse(written, nullptr, false));
    if (!(again == record)) std::abort();
}

}  // namespace

KV_FUZZ_TARGET(calibration) {
    if (size == 0) return 0;
    kv::json const document = kv::parseJsonOrDiscarded(kv::fuzz::textOf(data + 1, size - 1));
    if (data[0] % 2 == 0) roundTrip<kv::audio::Calibration>(document);
    else roundTrip<kv::audio::Settings>(document);
    return 0;
}
