// The feed index reader, as the feed client runs it on what a feed server sends, under
// one fixed feed address so relative item addresses resolve.

#include <cstdlib>
#include <set>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/feed/Index.h"
#include "kv/feed/Version.h"

namespace {

bool isLowerHex(std::string const& text) {
    if (text.size() != 64) return false;
    for (char const c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

KV_FUZZ_TARGET(feed_index) {
    std::string error;
    auto const index =
        kv::feed::readIndex(kv::fuzz::textOf(data, size), "https://feeds.example/feed/index.json", error);
    if (index.has_value() == !error.empty()) std::abort();  // exactly one of the two
    if (!index) return 0;
    std::set<std::string> ids;
    for (kv::feed::Item const& item : index->items) {
        if (!ids.insert(item.id).second) std::abort();
        if (!isLowerHex(item.sha256) || item.size == 0) std::abort();
        if (item.size > (item.kind == "preset" ? 1048576u : 536870912u)) std::abort();
        if (!item.url.starts_with("https://")) std::abort();
        if (kv::feed::compareVersions(item.version, index->items[0].version) !=
            -kv::feed::compareVersions(index->items[0].version, item.version))
            std::abort();
    }
    if (index->items.size() + index->problems.size() > kv::feed::mostFeedItems) std::abort();
    return 0;
}
