// The address rules every fetched address passes: the check, resolving a reference (and
// the input as a base when it is usable), percent-decoding and the path rules. The input
// is one text, or a base and a reference split at the first newline.

#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/FileNames.h"
#include "kv/feed/Address.h"
#include "kv/feed/Version.h"

KV_FUZZ_TARGET(feed_url) {
    std::string_view const text = kv::fuzz::textOf(data, size);
    std::string const problem = kv::feed::urlProblem(text);

    std::string error;
    auto const resolved = kv::feed::resolve("https://feeds.example/feed/index.json", text, error);
    if (resolved.has_value() == !error.empty()) std::abort();  // exactly one of the two
    if (resolved && !resolved->starts_with("https://")) std::abort();
    if (resolved && text.starts_with("https://") && *resolved != text) std::abort();

    std::size_t const newline = text.find('\n');
    if (newline != std::string_view::npos) {
        std::string_view const base = text.substr(0, newline), reference = text.substr(newline + 1);
        std::string pairError;
        if (kv::feed::urlProblem(base).empty()) {
            auto const joined = kv::feed::resolve(base, reference, pairError);
            if (joined.has_value() == !pairError.empty()) std::abort();
        }
        if (kv::feed::compareVersions(base, reference) != -kv::feed::compareVersions(reference, base))
            std::abort();
    } else if (problem.empty()) {
        std::string baseError;
        auto const below = kv::feed::resolve(text, "a/b.json", baseError);
        if (!below || !below->ends_with("/a/b.json")) std::abort();
    }

    auto const decoded = kv::feed::percentDecoded(text);
    if (decoded && decoded->size() > text.size()) std::abort();
    (void)kv::feed::hasOddSegment(text);
    (void)kv::hasControlByte(text);
    return 0;
}
