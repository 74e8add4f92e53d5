#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"

namespace kv::session::detail {

/// Typed reads of one object of the session; a member of the wrong type reads as
/// absent, and a missing object reads as an empty one.
struct SectionReader {
    json const& object;

    /// A number that is no NaN, as a float.
    std::optional<float> number(std::string_view key) const {
        json const* member = jsonRead::find(object, key);
        if (member == nullptr || !member->is_number()) return std::nullopt;
        float const value = jsonRead::floatOr(object, key, 0.0f);
        if (std::isnan(value)) return std::nullopt;
        return value;
    }
    std::optional<std::int64_t> integer(std::string_view key) const {
        json const* member = jsonRead::find(object, key);
        if (member == nullptr || !jsonRead::isWholeIn(*member, INT64_MIN, INT64_MAX)) return std::nullopt;
        return member->get<std::int64_t>();
    }
    bool flag(std::string_view key, bool fallback) const {
        json const* member = jsonRead::find(object, key);
        return member != nullptr && member->is_boolean() ? member->get<bool>() : fallback;
    }
    std::string text(std::string_view key) const { return jsonRead::text(object, key); }
    SectionReader section(std::string_view key) const { return {jsonRead::object(object, key)}; }
};

}  // namespace kv::session::detail
