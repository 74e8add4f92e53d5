#include "kv/plugin/Parameters.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "kv/engine/HostParameters.h"

namespace kv::host::parameters {
namespace {

constexpr std::size_t inputGain = HostParameters::inputGain;
constexpr std::size_t outputGain = HostParameters::outputGain;
constexpr std::size_t bypass = HostParameters::bypass;

using GainRange = HostParameters::GainRange;
constexpr GainRange inputRange = HostParameters::gainRanges[inputGain];
constexpr GainRange outputRange = HostParameters::gainRanges[outputGain];

/// The number a typed text holds: its digits, signs and points kept in order (so "+30 dB"
/// reads 30 and "1,5" reads 15), then the longest plain decimal prefix; none when no digit
/// starts it.
std::optional<double> numberIn(std::string_view text) noexcept {
    // Past 400 characters the integer part is already beyond any double, or the digits cut
    // off are fractional ones that no longer change the value.
    std::array<char, 400> kept{};
    std::size_t size = 0;
    for (char const c : text) {
        if ((c < '0' || c > '9') && c != '-' && c != '.') continue;
        if (size == kept.size()) break;
        kept[size++] = c;
    }
    double value = 0.0;
    auto const [end, error] = std::from_chars(kept.data(), kept.data() + size, value, std::chars_format::fixed);
    if (error == std::errc::result_out_of_range) {
        // Beyond a double: huge when the integer part has a non-zero digit, else a tiny
        // fraction; either way only its sign and size matter once limited to 0..1.
        bool const negative = kept[0] == '-';
        for (char const* c = kept.data() + (negative ? 1 : 0); c != end && *c != '.'; ++c) {
            if (*c != '0') return negative ? -HUGE_VAL : HUGE_VAL;
        }
        return 0.0;
    }
    if (error != std::errc{}) return std::nullopt;
    return value;
}

/// The text without surrounding white space is `word` (lower case) in any case.
bool isWord(std::string_view text, std::string_view word) noexcept {
    auto const first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return false;
    auto const last = text.find_last_not_of(" \t\n\r\f\v");
    if (last - first + 1 != word.size()) return false;
    auto const lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(first),
                      [&](char want, char got) { return want == lower(got); });
}

float clampUnit(double value) noexcept {
    if (!(value > 0.0)) return 0.0f;
    return value >= 1.0 ? 1.0f : static_cast<float>(value);
}

std::array<std::uint32_t, count> const& fullIds() {
    static std::array<std::uint32_t, count> const table = [] {
        std::array<std::uint32_t, count> ids{};
        for (std::size_t slot = 0; slot < count; ++slot) ids[slot] = clapIdOf(slot, IdWidth::full);
        return ids;
    }();
    return table;
}

}  // namespace

std::string idOf(std::size_t slot) {
    switch (slot) {
    case inputGain: return "inputGain";
    case outputGain: return "outputGain";
    case bypass: return "bypass";
    case 3: return "scene";
    default: break;
    }
    if (slot <= 11) return "macro" + std::to_string(slot - 3);
    if (slot < count) return "slot" + std::to_string(slot - 11);
    return {};
}

std::uint32_t clapIdOf(std::size_t slot, IdWidth width) {
    std::uint32_t hash = 0;
    for (char const c : idOf(slot)) hash = hash * 31u + static_cast<unsigned char>(c);
    return width == IdWidth::low31 ? hash & 0x7fffffffu : hash;
}

std::optional<std::size_t> indexOfClapId(std::uint32_t id, IdWidth width) {
    auto const& ids = fullIds();
    std::uint32_t const mask = width == IdWidth::low31 ? 0x7fffffffu : 0xffffffffu;
    for (std::size_t slot = 0; slot < count; ++slot) {
        if ((ids[slot] & mask) == id) return slot;
    }
    return std::nullopt;
}

float defaultOf(std::size_t slot) noexcept {
    auto const zeroDb = [](GainRange range) { return static_cast<float>(std::min(1.0, -range.lowDb / range.widthDb)); };
    if (slot == inputGain) return zeroDb(inputRange);
    if (slot == outputGain) return zeroDb(outputRange);
    return 0.0f;
}

bool isBypass(std::size_t slot) noexcept { return slot == bypass; }

bool isBoolean(std::size_t slot) noexcept { return slot == bypass; }

std::string textOf(std::size_t slot, float value) {
    if (slot == inputGain || slot == outputGain) {
        GainRange const range = slot == inputGain ? inputRange : outputRange;
        // Rounded to the tenth shown first, so that a value a hair below 0 dB reads "0.0 dB"
        // (adding 0.0 turns a negative zero positive), never "-0.0 dB".
        double const tenths = std::round((static_cast<double>(value) * range.widthDb + range.lowDb) * 10.0);
        std::array<char, 32> buffer{};
        std::snprintf(buffer.data(), buffer.size(), "%.1f dB", tenths / 10.0 + 0.0);
        return buffer.data();
    }
    if (slot == bypass) return value >= 0.5f ? "On" : "Off";
    return std::to_string(std::lround(static_cast<double>(value) * 100.0)) + "%";
}

std::optional<float> valueOf(std::size_t slot, std::string_view text) noexcept {
    if (slot == bypass) {
        if (isWord(text, "on")) return 1.0f;
        if (isWord(text, "off")) return 0.0f;
        std::optional<double> const number = numberIn(text);
        if (!number) return std::nullopt;
        return *number >= 0.5 ? 1.0f : 0.0f;
    }
    std::optional<double> const number = numberIn(text);
    if (!number) return std::nullopt;
    if (slot == inputGain || slot == outputGain) {
        GainRange const range = slot == inputGain ? inputRange : outputRange;
        return clampUnit((*number - range.lowDb) / range.widthDb);
    }
    return clampUnit(*number / 100.0);
}

}  // namespace kv::host::parameters
