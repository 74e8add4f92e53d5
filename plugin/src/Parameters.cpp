#include "kv/plugin/Parameters.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "kv/engine/HostParameters.h"

namespace kv::host::parameters {
namespace {

constexpr std::size_t inputGain = HostParameters::inputGain;
constexpr std::size_t outputGain = HostParameters::outputGain;
constexpr std::size_t bypass = HostParameters::bypass;

using GainRange = HostParameters::GainRange;
constexpr GainRange inputRange = HostParameters::gainRanges[inputGain];
constexpr GainRange outputRange = HostParameters::gainRanges[outputGain];

/// A typed text read as a number and what follows it.
struct Typed {
    double number = 0.0;
    std::string_view unit;  ///< what followed the number, spaces around it removed
};

/// The length of the space (ASCII white space, no-break, narrow no-break or thin space)
/// at the text's start; 0 when none.
std::size_t spaceAt(std::string_view text) noexcept {
    if (text.empty()) return 0;
    if (text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r')) return 1;
    for (std::string_view const wide : {std::string_view("\u00a0"), std::string_view("\u202f"),
                                        std::string_view("\u2009")})
        if (text.substr(0, wide.size()) == wide) return wide.size();
    return 0;
}

std::string_view trimmed(std::string_view text) noexcept {
    while (std::size_t const n = spaceAt(text)) text.remove_prefix(n);
    for (;;) {
        std::size_t cut = 0;
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n)
            if (spaceAt(text.substr(text.size() - n)) == n) cut = n;
        if (cut == 0) return text;
        text.remove_suffix(cut);
    }
}

/// The number a typed text starts with, read the same in every locale: a sign ('+', '-'
/// or U+2212 MINUS SIGN), digits with at most one decimal point ('.' or ','), at least
/// one digit. None for anything else (exponents, hexadecimal, a second point or a sign
/// apart from its digits): a text read wrongly would set a wrong value, so it is refused.
/// A number beyond a double reads as a huge one of its sign, a fraction too small as 0.
std::optional<Typed> typedNumber(std::string_view text) noexcept {
    text = trimmed(text);
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    } else if (text.starts_with("\u2212")) {
        negative = true;
        text.remove_prefix(std::string_view("\u2212").size());
    }
    std::size_t end = 0;
    std::size_t point = std::string_view::npos;
    std::size_t digits = 0;
    for (; end < text.size(); ++end) {
        char const c = text[end];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if ((c == '.' || c == ',') && point == std::string_view::npos) {
            point = end;
        } else {
            break;
        }
    }
    if (digits == 0) return std::nullopt;
    std::string_view const whole = text.substr(0, std::min(point, end));
    std::string_view const fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1, end - point - 1);
    // Past 400 characters the integer part is already beyond any double, and the fraction
    // digits cut off no longer change the value.
    std::array<char, 400> kept{};
    std::size_t size = 0;
    std::string_view const significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
    if (significant.size() > 330) return Typed{negative ? -HUGE_VAL : HUGE_VAL, trimmed(text.substr(end))};
    kept[size++] = '0';
    for (char const c : significant) kept[size++] = c;
    kept[size++] = '.';
    for (char const c : fraction) {
        if (size == kept.size()) break;
        kept[size++] = c;
    }
    double value = 0.0;
    auto const [last, error] = std::from_chars(kept.data(), kept.data() + size, value, std::chars_format::fixed);
    if (error == std::errc::result_out_of_range)
        value = significant.empty() ? 0.0 : HUGE_VAL;
    else if (error != std::errc{} || last != kept.data() + size)
        return std::nullopt;
    return Typed{negative ? -value : value, trimmed(text.substr(end))};
}

/// Whether `text` is `word` (lower case) in any case.
bool isWordAnyCase(std::string_view text, std::string_view word) noexcept {
    auto const lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return text.size() == word.size() &&
           std::equal(word.begin(), word.end(), text.begin(), [&](char want, char got) { return want == lower(got); });
}

/// The text without surrounding space is `word` (lower case) in any case.
bool isWord(std::string_view text, std::string_view word) noexcept { return isWordAnyCase(trimmed(text), word); }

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
    // Clamped first, so that any value a host hands over (NaN, infinite, out of range)
    // reads as one the slot can take: NaN as the lowest.
    double const unit = clampUnit(value);
    if (slot == inputGain || slot == outputGain) {
        GainRange const range = slot == inputGain ? inputRange : outputRange;
        // Rounded to the tenth shown first, so that a value a hair below 0 dB reads "0.0 dB"
        // (adding 0.0 turns a negative zero positive), never "-0.0 dB". to_chars writes a
        // '.' whatever the locale's decimal point.
        double const tenths = std::round((unit * range.widthDb + range.lowDb) * 10.0);
        std::array<char, 32> buffer{};
        auto const written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), tenths / 10.0 + 0.0,
                                           std::chars_format::fixed, 1);
        return std::string(buffer.data(), written.ptr) + " dB";
    }
    if (slot == bypass) return unit >= 0.5 ? "On" : "Off";
    return std::to_string(std::lround(unit * 100.0)) + "%";
}

std::optional<float> valueOf(std::size_t slot, std::string_view text) noexcept {
    if (slot == bypass) {
        if (isWord(text, "on")) return 1.0f;
        if (isWord(text, "off")) return 0.0f;
    }
    std::optional<Typed> const typed = typedNumber(text);
    if (!typed) return std::nullopt;
    if (slot == inputGain || slot == outputGain) {
        if (!typed->unit.empty() && !isWordAnyCase(typed->unit, "db")) return std::nullopt;
        GainRange const range = slot == inputGain ? inputRange : outputRange;
        return clampUnit((typed->number - range.lowDb) / range.widthDb);
    }
    if (slot == bypass) {
        if (!typed->unit.empty()) return std::nullopt;
        return typed->number >= 0.5 ? 1.0f : 0.0f;
    }
    if (!typed->unit.empty() && typed->unit != "%") return std::nullopt;
    return clampUnit(typed->number / 100.0);
}

}  // namespace kv::host::parameters
