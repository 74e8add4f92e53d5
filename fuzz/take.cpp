// take.json as the takes folder reads it from disk: parsed without exceptions, then read
// as a take record. A record that reads must survive being written and read again.

#include <cstdlib>

#include "FuzzInput.h"
#include "kv/base/Json.h"
#include "kv/record/Take.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    kv::json const document = kv::json::parse(kv::fuzz::textOf(data, size), nullptr, false);
    std::optional<kv::record::Take> const take = kv::record::takeFromJson(document);
    if (!take) return 0;
    std::string const written = kv::record::toJson(*take).dump(2, ' ', false, kv::json::error_handler_t::replace);
    std::optional<kv::record::Take> const again = kv::record::takeFromJson(kv::json::parse(written, nullptr, false));
    if (!again || !(*again == *take)) std::abort();
    return 0;
}
