/*
 * Splits a slash-separated pointer into unescaped tokens, reporting malformed text as no value in
 * one function and as an empty list in the other.
 */
#include "kv/document/Pointer.h"

#include <utility>

namespace kv {

std::optional<std::vector<std::string>> pointerTokens(std::string_view pointer) {
    std::vector<std::string> tokens;
    if (pointer.empty()) return tokens;
    if (pointer.front() != '/') return std::nullopt;
    std::string token;
    // Running one past the end flushes the last token, so "/a/" gives "a" and then an empty token.
    for (std::size_t i = 1; i <= pointer.size(); ++i) {
        if (i == pointer.size() || pointer[i] == '/') {
            tokens.push_back(std::move(token));
            token.clear();
        } else if (pointer[i] == '~') {
            // "/a~1b" gives one token, "a/b".
            if (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return std::nullopt;
            token += pointer[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            token += pointer[i];
        }
    }
    return tokens;
}

std::vector<std::string> partsOf(std::string_view path) {
    std::optional<std::vector<std::string>> tokens = pointerTokens(path);
    return tokens ? std::move(*tokens) : std::vector<std::string>{};
}

}  // namespace kv
