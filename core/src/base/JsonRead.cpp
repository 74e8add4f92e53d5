/*
 * Reads members of JSON values whose shape is not known beforehand, without throwing on a wrong
 * type. Lookups go through find(), which gives null for an absent key or a value that is no
 * object; the others turn that into an empty text, object or array, a fallback, or a yes or no.
 */
#include "kv/base/JsonRead.h"

#include <algorithm>
#include <limits>

#include "kv/base/Json.h"

namespace kv::jsonRead {

namespace {
// Static, because object() returns a reference that must outlive the call.
json const& emptyObject() noexcept {
    static json const value = json::object();
    return value;
}
json const& emptyArray() noexcept {
    static json const value = json::array();
    return value;
}
}  // namespace

// The pointer leads into value itself, so it lasts only as long as that member does.
json const* find(json const& value, std::string_view key) noexcept {
    if (!value.is_object()) return nullptr;
    auto const& members = value.get_ref<json::object_t const&>();
    auto const found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

std::string text(json const& value, std::string_view key) {
    json const* member = find(value, key);
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

json const& object(json const& value, std::string_view key) noexcept {
    json const* member = find(value, key);
    return member != nullptr && member->is_object() ? *member : emptyObject();
}

json const& array(json const& value, std::string_view key) noexcept {
    json const* member = find(value, key);
    return member != nullptr && member->is_array() ? *member : emptyArray();
}

bool isText(json const* value, std::string_view text) noexcept {
    return value != nullptr && value->is_string() && value->get_ref<std::string const&>() == text;
}

bool isWholeIn(json const& value, std::int64_t low, std::int64_t high) noexcept {
    // Must come before the signed case, since is_number_integer() is true for unsigned numbers
    // too: 18446744073709551615 read as signed would be -1 and pass for a range of -5 to 5.
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        if (high < 0 || number > static_cast<std::uint64_t>(high)) return false;
        return low <= 0 || number >= static_cast<std::uint64_t>(low);
    }
    if (value.is_number_integer()) {
        auto const number = value.get<std::int64_t>();
        return number >= low && number <= high;
    }
    // Floating-point numbers are refused even when whole, such as 3.0.
    return false;
}

float floatOr(json const& value, std::string_view key, float fallback) noexcept {
    json const* member = find(value, key);
    if (member == nullptr || !member->is_number()) return fallback;
    constexpr double largest = std::numeric_limits<float>::max();
    // Converting a double beyond float's range is undefined, so 1e300 becomes the largest float
    // instead.
    return static_cast<float>(std::clamp(member->get<double>(), -largest, largest));
}

bool absentOrNumberWithin(json const& value, std::string_view key, double lower, double upper) noexcept {
    json const* member = find(value, key);
    if (member == nullptr) return true;
    if (!member->is_number()) return false;
    double const number = member->get<double>();
    // Both bounds are included; a NaN fails the comparisons and is refused.
    return lower <= number && number <= upper;
}

}  // namespace kv::jsonRead
