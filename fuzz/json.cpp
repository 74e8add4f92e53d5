// The JSON helpers every reader uses: the depth-limited parse (the library's assertions
// turned into exceptions) and the lookups of jsonRead.

#include "FuzzTarget.h"
#include "kv/base/Json.h"

#include <exception>

#include "FuzzInput.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"

KV_FUZZ_TARGET(json) {
    auto const text = kv::fuzz::textOf(data, size);
    kv::json const value = kv::parseJsonOrDiscarded(text);
    if (value.is_discarded()) return 0;
    try {
        for (char const* key : {"id", "name", "value", "tracks", ""}) {
            (void)kv::jsonRead::find(value, key);
            (void)kv::jsonRead::object(value, key);
            (void)kv::jsonRead::array(value, key);
            (void)kv::jsonRead::floatOr(value, key, 0.5f);
            (void)kv::jsonRead::absentOrNumberWithin(value, key, -1.0, 1.0);
            (void)kv::jsonRead::isText(kv::jsonRead::find(value, key), "x");
        }
        (void)kv::jsonRead::isWholeIn(value, -1000, 1000);
        (void)value.dump();
    } catch (std::exception const&) {
        // dump refuses invalid UTF-8 in strings: a value, not a fault
    }
    return 0;
}
