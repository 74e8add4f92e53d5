// Links: app
// Version ordering on three texts (the input split at its first two newlines): equal to
// itself, antisymmetric and transitive, and a read version keeps its pre-release flag.

#include <cstdlib>
#include <string_view>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/update/Version.h"

KV_FUZZ_TARGET(update_version) {
    std::string_view rest = kv::fuzz::textOf(data, size);
    std::string_view texts[3];
    for (std::string_view& text : texts) {
        std::size_t const newline = rest.find('\n');
        text = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    }
    using kv::update::compareVersions;
    for (std::string_view const a : texts) {
        if (compareVersions(a, a) != 0) std::abort();
        auto const version = kv::update::parseVersion(a);
        if (kv::update::isPrerelease(a) != (version && !version->prerelease.empty())) std::abort();
        for (std::string_view const b : texts) {
            int const order = compareVersions(a, b);
            if (order < -1 || order > 1 || order != -compareVersions(b, a)) std::abort();
            for (std::string_view const c : texts)
                if (order <= 0 && compareVersions(b, c) <= 0 && compareVersions(a, c) > 0) std::abort();
        }
    }
    return 0;
}
