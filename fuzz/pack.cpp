// A pack's pack.json and module files, read as the folder reader reads them, turned into
// module types over the built-in modules, and carried through the scan cache's text.
// The input is pack.json, then each module file, separated by NUL bytes.

#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/assets/AssetKinds.h"
#include "kv/base/Json.h"
#include "kv/pack/Factories.h"
#include "kv/pack/Manifest.h"
#include "kv/pack/PackFolder.h"
#include "kv/pack/ScanCache.h"
#include "kv/registry/ModuleRegistry.h"

KV_FUZZ_TARGET(pack) {
    static kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    static kv::AssetKinds const kinds = kv::AssetKinds::withBuiltIns();

    std::vector<std::string_view> files;
    std::string_view rest = kv::fuzz::textOf(data, size);
    for (std::size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1))
        files.push_back(rest.substr(0, nul));
    files.push_back(rest);

    std::string message;
    std::optional<kv::json> const header = kv::pack::readJsonText(files[0], message);
    if (!header) return 0;
    std::string error = "untouched";
    std::optional<kv::pack::Info> info = kv::pack::readInfo(*header, error);
    if (info.has_value() != (error == "untouched")) std::abort();  // a message exactly when refused
    if (!info) return 0;

    kv::pack::Pack pack{.folder = "/packs/fuzz", .info = std::move(*info), .modules = {}, .problems = {}};
    for (std::size_t i = 1; i < files.size(); ++i) {
        std::optional<kv::json> const document = kv::pack::readJsonText(files[i], message);
        if (!document) continue;
        message.clear();
        std::optional<kv::pack::ModuleSpec> spec = kv::pack::readModule(*document, pack.info.id, message);
        if (spec.has_value() == !message.empty()) std::abort();
        if (!spec) continue;
        spec->file = "modules/" + std::to_string(i) + ".json";
        pack.modules.push_back(std::move(*spec));
    }

    std::vector<std::string> problems;
    for (kv::ModuleFactory const& factory : kv::pack::factories(pack, registry, kinds, problems))
        if (factory.create() == nullptr) std::abort();

    // Whatever the readers accept, the cache writes and reads back unchanged.
    kv::pack::Scan const scan{.packs = {pack}, .problems = problems, .folders = {pack.folder}};
    std::optional<std::string> const text = kv::pack::detail::cacheText("print", scan);
    if (!text) std::abort();  // parsed JSON holds only UTF-8
    std::optional<kv::pack::Scan> const back = kv::pack::detail::scanFromCacheText(*text, "/packs", "print");
    if (!back || !(*back == scan)) std::abort();
    return 0;
}
