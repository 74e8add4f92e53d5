// Setlist documents, as the setlist library reads files from packs and other users and
// the engine protocol reads a setlist sent for saving: a refusal is a text, and an
// accepted setlist written back (as a value and as the text of a file) reads equal.

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/JsonParse.h"
#include "kv/base/Json.h"
#include "kv/setlist/Setlist.h"

#include <cstdlib>

KV_FUZZ_TARGET(setlist) {
    kv::json const document = kv::parseJsonOrDiscarded(kv::fuzz::textOf(data, size));
    if (document.is_discarded()) return 0;
    kv::setlist::ReadResult const result = kv::setlist::read(document);
    if (result.setlist.has_value() == !result.error.empty()) std::abort();  // exactly one of the two
    if (!result) return 0;
    kv::json const written = kv::setlist::toJson(*result.setlist);
    kv::setlist::ReadResult const again = kv::setlist::read(written);
    if (!again || !(*again.setlist == *result.setlist)) std::abort();
    kv::json const reparsed = kv::json::parse(written.dump(2), nullptr, false);
    kv::setlist::ReadResult const fromText = kv::setlist::read(reparsed);
    if (!fromText || !(*fromText.setlist == *result.setlist)) std::abort();
    return 0;
}
