// The packs folder's scan cache, .scan.json, read as the engine's pack reload reads it:
// whatever it accepts must stay inside the packs folder and write back to a text that
// reads as the same scan.

#include <cstdlib>
#include <filesystem>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/pack/ScanCache.h"

KV_FUZZ_TARGET(pack_cache) {
    std::filesystem::path const packs = "/packs";
    std::optional<kv::pack::Scan> const scan =
        kv::pack::detail::scanFromCacheText(kv::fuzz::textOf(data, size), packs, "F");
    if (!scan) return 0;
    auto const inside = [&](std::filesystem::path const& folder) {
        std::string const name = folder.filename().native();
        return folder.parent_path() == packs && !name.empty() && name.front() != '.';
    };
    for (auto const& folder : scan->folders)
        if (!inside(folder)) std::abort();
    for (auto const& pack : scan->packs)
        if (!inside(pack.folder)) std::abort();

    std::optional<std::string> const text = kv::pack::detail::cacheText("F", *scan);
    if (!text) std::abort();  // parsed JSON holds only UTF-8
    std::optional<kv::pack::Scan> const back = kv::pack::detail::scanFromCacheText(*text, packs, "F");
    if (!back || !(*back == *scan)) std::abort();
    return 0;
}
