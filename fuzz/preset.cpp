// Preset documents: reading under the size limits as it is parsed (as preset.open does),
// reading (checks, migrations, every rig node) and summarising, as the libraries, bundles
// and the content feed run them on files from anywhere.

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/JsonParse.h"
#include "kv/base/Json.h"
#include "kv/preset/Preset.h"
#include "kv/registry/ModuleRegistry.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

KV_FUZZ_TARGET(preset) {
    static kv::ModuleRegistry const registry;
    static std::vector<kv::JsonCountLimit> const limits = kv::preset::countLimits();
    auto const text = kv::fuzz::textOf(data, size);
    kv::json document = kv::parseJsonOrDiscarded(text);
    // Read as preset.open reads files: a refusal for a limit leaves the part read before
    // it within every limit; a whole parse agrees with the unlimited one; and a value
    // past a limit was refused while it was read (a list that a repeated key replaced
    // may be refused there too).
    std::string tooMuch;
    std::optional<kv::json> const limited = kv::parseJsonWithin(text, limits, tooMuch);
    if (!tooMuch.empty() && (!limited || kv::countProblem(*limited, limits))) std::abort();
    if (tooMuch.empty() && (limited.has_value() != !document.is_discarded() || (limited && *limited != document)))
        std::abort();
    if (!document.is_discarded() && kv::countProblem(document, limits) && tooMuch.empty()) std::abort();
    if (document.is_discarded()) return 0;
    (void)kv::preset::summarize(document);
    kv::preset::ReadResult const result = kv::preset::read(document, registry, kv::preset::builtInMigrations());
    if (result.read.has_value() == !result.error.empty()) std::abort();  // exactly one of the two
    if (result) (void)kv::preset::make(result.read->kind, result.read->meta, result.read->document, registry, {});
    return 0;
}
