/*
 * Judges a request's head and picks single values out of header, query and cookie texts.
 * headerFields makes the list that readRequestHead takes. The head starts as bad and becomes
 * complete only on the last step, so each early return refuses the request. A refused head may
 * already hold some fields, so its status has to be read first.
 */
#include "HttpRequest.h"

#include <algorithm>
#include <cctype>

namespace kv::pageserver {
namespace {

bool sameLetters(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool readLength(std::string_view text, std::size_t& length) {
    // Twelve digits stay below 10^12, so a 64-bit length cannot overflow before the cap is
    // checked. On failure `length` may hold a part: "12a" leaves 12.
    if (text.empty() || text.size() > 12) return false;
    length = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return length <= maxBodyBytes;
}

}  // namespace

RequestHead readRequestHead(std::string_view method, std::string_view path, std::string_view query,
                            std::vector<HeaderField> const& headers) {
    RequestHead head;
    if (method.empty() || path.empty() || path.front() != '/') return head;
    head.method = std::string(method);
    head.path = std::string(path);
    head.query = std::string(query);

    struct Judged {
        std::string_view name;
        std::string* field;
        bool seen = false;
    };
    std::string length;
    // The entries point into `head`, so storing a value fills the result directly.
    // "content-length" must stay fourth, because it is read by index after the loop.
    Judged judgedHeaders[] = {{"host", &head.host, false},
                              {"origin", &head.origin, false},
                              {"cookie", &head.cookie, false},
                              {"content-length", &length, false}};
    for (HeaderField const& header : headers) {
        if (sameLetters(header.name, "transfer-encoding")) return head;
        // A repeated header would let a check read one value and a later reader another.
        for (Judged& judged : judgedHeaders) {
            if (!sameLetters(header.name, judged.name)) continue;
            if (judged.seen) return head;
            judged.seen = true;
            *judged.field = std::string(trimmed(header.value));
        }
    }
    // The test is on `seen`, not on the text: a missing length passes and leaves 0, while a
    // present but empty one is refused.
    if (judgedHeaders[3].seen && !readLength(length, head.contentLength)) return head;
    head.status = RequestHead::Status::complete;
    return head;
}

std::vector<HeaderField> headerFields(std::string_view lines) {
    std::vector<HeaderField> fields;
    while (!lines.empty()) {
        std::size_t const end = lines.find("\r\n");
        std::string_view const line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        std::size_t const colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        fields.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return fields;
}

std::string queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t const amp = query.find('&');
        std::string_view const pair = query.substr(0, amp);
        std::size_t const equals = pair.find('=');
        // Without "=" the whole pair is the name, so a bare "page" matches and gives an empty
        // value. The first match wins, and "a=b=c" gives "b=c" for "a".
        if (pair.substr(0, equals) == name)
            return equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

std::string cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        std::size_t const semicolon = header.find(';');
        std::string_view const pair = trimmed(header.substr(0, semicolon));
        std::size_t const equals = pair.find('=');
        // Unlike in a query, a part without "=" never matches here, and the search goes on to the
        // next one.
        if (equals != std::string_view::npos && pair.substr(0, equals) == name)
            return std::string(pair.substr(equals + 1));
        if (semicolon == std::string_view::npos) break;
        header.remove_prefix(semicolon + 1);
    }
    return {};
}

}  // namespace kv::pageserver
