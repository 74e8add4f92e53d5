// Links: host
// The script insertion into the page's HTML and the event script: for any HTML and
// script text (the input split at its first zero byte) the element goes in once, whole,
// with the HTML around it unchanged; an event script is one line of ASCII for any name.

#include <cstdlib>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/Json.h"
#include "kv/webview/PageScripts.h"

KV_FUZZ_TARGET(webview_script) {
    std::string_view const input = kv::fuzz::textOf(data, size);
    std::size_t const split = input.find('\0');
    std::string_view const html = input.substr(0, split);
    std::string_view const script =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    std::string const element = std::string("<script>").append(script) + "</script>";
    std::string const page = kv::webview::withScript(html, script);
    if (page.size() != html.size() + element.size()) std::abort();
    // The element sits at a place where the HTML before it is unchanged and the rest follows.
    // It can only begin at or before the first byte where the page leaves the HTML.
    std::size_t firstDifference = 0;
    while (firstDifference < html.size() && page[firstDifference] == html[firstDifference]) ++firstDifference;
    bool found = false;
    for (std::size_t at = firstDifference + 1; at-- > 0 && !found;)
        found = page.compare(at, element.size(), element) == 0 &&
                page.compare(at + element.size(), std::string::npos, html.substr(at)) == 0;
    if (!found) std::abort();
    std::string const event = kv::webview::eventScript(html, kv::json(std::string(script)));
    for (char c : event)
        if (static_cast<unsigned char>(c) >= 128 || c == '\n') std::abort();
    return 0;
}
