// take.json as the takes folder reads it from disk, and RiffCatcher.json as the recorder
// reads it: both parsed without exceptions, then read. A take record that reads must
// survive being written and read again; catcher settings read from anything stay within
// their range and survive the same round trip.

#include <cstdlib>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/JsonParse.h"
#include "kv/base/Json.h"
#include "kv/record/CatcherSettings.h"
#include "kv/record/Take.h"

namespace {

void readTake(kv::json const& document) {
    std::optional<kv::record::Take> const take = kv::record::takeFromJson(document);
    if (!take) return;
    std::string const written = kv::record::toJson(*take).dump(2, ' ', false, kv::json::error_handler_t::replace);
    std::optional<kv::record::Take> const again = kv::record::takeFromJson(kv::json::parse(written, nullptr, false));
    if (!again || !(*again == *take)) std::abort();
}

void readCatcherSettings(kv::json const& document) {
    using kv::record::CatcherSettings;
    CatcherSettings const defaults{.on = true, .seconds = 60.0};
    CatcherSettings const read = CatcherSettings::fromJson(document, defaults);
    if (!(read.seconds >= CatcherSettings::fewestSeconds && read.seconds <= CatcherSettings::mostSeconds)) std::abort();
    std::string const written = read.toJson().dump(2);
    CatcherSettings const other{.on = !read.on, .seconds = read.seconds == 30.0 ? 300.0 : 30.0};
    if (!(CatcherSettings::fromJson(kv::json::parse(written, nullptr, false), other) == read)) std::abort();
}

}  // namespace

KV_FUZZ_TARGET(take) {
    kv::json const document = kv::parseJsonOrDiscarded(kv::fuzz::textOf(data, size));
    readTake(document);
    readCatcherSettings(document);
    return 0;
}
