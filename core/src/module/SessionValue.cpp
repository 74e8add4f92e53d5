/*
 * Turns a parameter's current value into JSON by its kind: a whole number for integer and choice,
 * a boolean for toggle, otherwise the number from shortestDouble. flagOr reads the other way,
 * taking a boolean member from an object.
 */
#include "kv/module/SessionValue.h"

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/base/ShortestFloat.h"
#include "kv/module/Param.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kv {

namespace {

json wholeNumber(float v) {
    double const rounded = std::round(static_cast<double>(v));
    // Out-of-range casts are undefined; a parameter this far out is clamped to int64.
    constexpr double limit = 9.2e18;
    // Written as a negation so that NaN also ends here and becomes the lowest int64.
    if (!(rounded > -limit)) return json(std::numeric_limits<std::int64_t>::min());
    if (!(rounded < limit)) return json(std::numeric_limits<std::int64_t>::max());
    return json(static_cast<std::int64_t>(rounded));
}

}  // namespace

json sessionValue(Param const& p) {
    float const v = p.get();
    switch (p.kind) {
        case ParamKind::integer:
        case ParamKind::choice:
            return wholeNumber(v);
        case ParamKind::toggle:
            return json(v >= 0.5f);
        case ParamKind::continuous:
        default:
            return json(shortestDouble(v));
    }
}

bool flagOr(json const& object, char const* name, bool fallback) noexcept {
    json const* member = jsonRead::find(object, name);
    // A number or string is not converted: 1 yields the fallback, not true.
    if (member == nullptr || !member->is_boolean()) return fallback;
    return member->get_ref<json::boolean_t const&>();
}

}  // namespace kv
