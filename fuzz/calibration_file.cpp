// Links: host
// calibration.json as the shared calibration files read it (bytes, JSON without
// exceptions, then Calibration::fromJson): any bytes read or are refused without
// throwing, and a record read survives writing and reading again.

#include <cstdlib>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/Json.h"
#include "kv/host/SharedCalibration.h"

KV_FUZZ_TARGET(calibration_file) {
    auto const record = kv::sharedCalibration::detail::parse(kv::fuzz::textOf(data, size));
    if (!record) return 0;
    std::string const written = record->toJson().dump(2, ' ', false, kv::json::error_handler_t::replace);
    if (kv::sharedCalibration::detail::parse(written) != record) std::abort();
    return 0;
}
