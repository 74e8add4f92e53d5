// Zip archives held in memory (pack archives, bundles, downloaded packs): open them and
// read every entry. Whatever reads must match its listed size, and what was read must
// survive a round trip through the stored writer.

#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/zip/Archive.h"
#include "kv/zip/Crc32.h"
#include "kv/zip/WriteStored.h"

KV_FUZZ_TARGET(zip) {
    std::string error;
    auto const archive = kv::zip::Archive::open(kv::fuzz::bytesOf(data, size), error);
    if (!archive) return 0;
    std::vector<kv::zip::StoredFile> readable;
    for (auto const& entry : archive->entries) {
        auto content = archive->read(entry, 1u << 20, error);
        if (!content) continue;
        if (content->size() != entry.size || kv::zip::crc32(*content) != entry.crc) std::abort();
        if (!entry.name.empty() && entry.name.size() < 0xFFFF) readable.push_back({entry.name, std::move(*content)});
    }
    auto const written = kv::zip::writeStored(readable);
    if (!written) std::abort();
    auto const again = kv::zip::Archive::open(*written, error);
    if (!again || again->entries.size() != readable.size()) std::abort();
    for (std::size_t i = 0; i < readable.size(); ++i) {
        auto const content = again->read(again->entries[i], readable[i].data.size(), error);
        if (again->entries[i].name != readable[i].name || !content || *content != readable[i].data) std::abort();
    }
    return 0;
}
