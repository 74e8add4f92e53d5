// Links: app
// The page's menu bar ("app.setMenu"): whatever JSON arrives, parseMenus answers menus or
// one of its error texts, and never throws.

#include <cstdlib>
#include <string>
#include <variant>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/app/Menu.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"

KV_FUZZ_TARGET(menus) {
    kv::json const value = kv::parseJsonOrDiscarded(kv::fuzz::textOf(data, size));
    if (value.is_discarded()) return 0;
    auto const result = kv::app::parseMenus(value);
    if (auto const* error = std::get_if<std::string>(&result); error != nullptr && error->empty())
        std::abort();
    return 0;
}
