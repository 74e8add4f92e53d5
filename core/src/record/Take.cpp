/*
 * Turns a take's record into JSON and back. toJson writes the fields under fixed keys and
 * takeFromJson reads the same keys through small typed readers. These share one rule: a missing
 * key succeeds and leaves the default, while a wrong type or an impossible value refuses the whole
 * record. The take's id is neither written nor read here, so the caller has to supply it.
 */
#include "kv/record/Take.h"

#include <array>
#include <cmath>
#include <limits>

namespace kv::record {
namespace {

// Indexed by the value of TakeKind, in both directions, so the order must follow the enum. The
// names are stored in records; renaming one makes records that use it unreadable.
constexpr std::array<std::string_view, 4> kindNames{"recorded", "captured", "reamped", "imported"};

/// Reads an unsigned count. take.json comes from disk, so a negative, non-finite or too
/// large number refuses the record: converting it would wrap or be undefined.
template <typename Count>
bool readCount(json const& value, char const* key, Count& out) {
    auto const found = value.find(key);
    if (found == value.end()) return true;
    switch (found->type()) {
        case json::value_t::number_unsigned: {
            auto const number = found->get<std::uint64_t>();
            // Refuses what a narrower Count cannot hold, since the cast would silently keep only
            // the low bits.
            if (number > std::numeric_limits<Count>::max()) return false;
            out = static_cast<Count>(number);
            return true;
        }
        case json::value_t::number_integer: {
            auto const number = found->get<std::int64_t>();
            // The parser uses this type for negative numbers, but JSON built in code from a signed
            // integer can hold a positive one here, so the sign decides.
            if (number < 0) return false;
            out = static_cast<Count>(number);
            return true;
        }
        case json::value_t::number_float: {
            double const number = found->get<double>();
            // 2^digits is the first value past the type; a fraction is cut toward zero.
            double const past = std::ldexp(1.0, std::numeric_limits<Count>::digits);
            // NaN fails both comparisons and is refused by the negation. 3.9 is read as 3.
            if (!(number >= 0.0 && number < past)) return false;
            out = static_cast<Count>(number);
            return true;
        }
        default:
            return false;
    }
}

/// Reads a number that must be finite (NaN and infinities reach us from values built in
/// code or decoded from binary forms; the text parser refuses them itself).
bool readFinite(json const& value, char const* key, double& out) {
    auto const found = value.find(key);
    if (found == value.end()) return true;
    // Integers pass as well, so 48000 and 48000.0 read alike.
    if (!found->is_number()) return false;
    double const number = found->get<double>();
    if (!std::isfinite(number)) return false;
    out = number;
    return true;
}

bool readText(json const& value, char const* key, std::string& out) {
    auto const found = value.find(key);
    if (found == value.end()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

bool readKind(json const& value, TakeKind& out) {
    auto const found = value.find("kind");
    if (found == value.end()) return true;
    if (!found->is_string()) return false;
    std::string const& text = found->get_ref<std::string const&>();
    // The position of the matching name is the enum value. An unknown name falls out of the loop
    // and refuses the record instead of passing as some default kind.
    for (std::size_t i = 0; i < kindNames.size(); ++i) {
        if (text == kindNames[i]) {
            out = static_cast<TakeKind>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view nameOf(TakeKind kind) noexcept {
    auto const index = static_cast<std::size_t>(kind);
    // A value outside the enum falls back to "recorded", so the array is never indexed past its
    // end.
    return index < kindNames.size() ? kindNames[index] : kindNames[0];
}

json toJson(Take const& take) {
    json out = json::object();
    out["name"] = take.name;
    out["kind"] = std::string(nameOf(take.kind));
    out["created"] = take.created;
    out["sampleRate"] = take.sampleRate;
    out["frames"] = take.frames;
    out["inputs"] = static_cast<std::uint64_t>(take.inputs);
    out["latency"] = static_cast<std::uint64_t>(take.latency);
    out["dropped"] = take.dropped;
    out["from"] = take.from;
    out["rig"] = take.rig;
    return out;
}

std::optional<Take> takeFromJson(json const& value) {
    if (!value.is_object()) return std::nullopt;
    Take take;
    // The chain stops at the first reader that fails. The take may be half filled by then, but it
    // is dropped below.
    bool const read = readText(value, "name", take.name) && readKind(value, take.kind) &&
                      readFinite(value, "created", take.created) &&
                      readFinite(value, "sampleRate", take.sampleRate) &&
                      readCount(value, "frames", take.frames) && readCount(value, "inputs", take.inputs) &&
                      readCount(value, "latency", take.latency) && readCount(value, "dropped", take.dropped) &&
                      readText(value, "from", take.from);
    // Without a positive rate the frame count could not be turned into a length. The negated form
    // also refuses NaN.
    if (!read || !(take.sampleRate > 0.0)) return std::nullopt;
    // The rig is copied in whatever JSON shape it has; code that uses it must check it.
    if (auto const rig = value.find("rig"); rig != value.end()) take.rig = *rig;
    return take;
}

}  // namespace kv::record
