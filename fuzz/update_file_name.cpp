// Links: app
// The local name of a download: only safe characters, never empty and never hidden, for
// any address; and how such a file is installed, for any name.

#include <cstdlib>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/update/Appcast.h"
#include "kv/update/Install.h"

KV_FUZZ_TARGET(update_file_name) {
    std::string const name = kv::update::fileNameOf(kv::fuzz::textOf(data, size));
    if (name.empty() || name.front() == '.') std::abort();
    for (char const c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_'))
            std::abort();
    std::string const kind = kv::update::installKind("linux", name);
    if (kind != "replace" && kind != "manual") std::abort();
    return 0;
}
