/*
 * Turns a window's placement into one line of text and back. Writing puts "fs" first for a
 * full-screen window, then position and size as four numbers. Reading splits the text at blanks,
 * takes off the leading "fs" and needs exactly four integers with a positive size. Text that
 * breaks one of these rules gives nullopt, not a partly filled place.
 */
#include "kv/app/WindowPlace.h"

#include <charconv>
#include <vector>

namespace kv::app {
namespace {

std::vector<std::string_view> wordsOf(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (true) {
        at = text.find_first_not_of(" \t\n\r", at);
        if (at == std::string_view::npos) return words;
        std::size_t const end = text.find_first_of(" \t\n\r", at);
        words.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return words;
        at = end;
    }
}

/// The integer a word begins with; what follows it is ignored.
std::optional<std::int32_t> leadingInteger(std::string_view word) {
    std::int32_t value = 0;
    // Stops at the first character that is not a digit, so "12px" gives 12 and "1.5" gives 1. A
    // word like "px" or "+5" fails, as does a number too large for 32 bits.
    auto const [stop, failure] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (failure != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

std::string WindowPlace::toString() const {
    std::string text = fullScreen ? "fs " : "";
    text.append(std::to_string(x)).append(" ").append(std::to_string(y)).append(" ");
    text.append(std::to_string(width)).append(" ").append(std::to_string(height));
    return text;
}

std::optional<WindowPlace> WindowPlace::parse(std::string_view text) {
    std::vector<std::string_view> words = wordsOf(text);
    WindowPlace place;
    if (!words.empty() && words.front() == "fs") {
        place.fullScreen = true;
        // With the word gone, "fs 10 20 800 600" passes the same count of four as the plain form.
        words.erase(words.begin());
    }
    if (words.size() != 4) return std::nullopt;
    std::int32_t* const fields[] = {&place.x, &place.y, &place.width, &place.height};
    for (std::size_t i = 0; i < 4; ++i) {
        std::optional<std::int32_t> const value = leadingInteger(words[i]);
        if (!value) return std::nullopt;
        *fields[i] = *value;
    }
    // Only the size must be positive; a negative x or y is accepted.
    if (place.width <= 0 || place.height <= 0) return std::nullopt;
    return place;
}

}  // namespace kv::app
