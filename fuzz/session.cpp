// Session and rig documents: the validator, and edits with undo and redo as the page
// sends them. The input is one JSON document {"session": ..., "edits": [...]}; the
// session is loaded when valid, then each edit (a list of operations) is committed,
// undone and redone.

#include "FuzzTarget.h"
#include "kv/session/Session.h"

#include <cstdlib>
#include <exception>

#include "FuzzInput.h"
#include "kv/base/JsonParse.h"
#include "kv/base/Json.h"
#include "kv/document/Document.h"
#include "kv/document/Operation.h"
#include "kv/document/Transaction.h"

KV_FUZZ_TARGET(session) {
    kv::json const input = kv::parseJsonOrDiscarded(kv::fuzz::textOf(data, size));
    if (input.is_discarded() || !input.is_object()) return 0;
    auto const session = input.find("session");
    kv::json start = session == input.end() ? kv::session::makeDefault() : *session;
    (void)kv::session::validate(start, 64);
    if (kv::session::validate(start, 8)) start = kv::session::makeDefault();

    kv::DocumentOptions options;
    options.notUndoable = kv::session::notUndoable();
    options.validator = [](kv::json const& document) { return kv::session::validate(document, 8); };
    kv::Document document(start, std::move(options));
    auto const edits = input.find("edits");
    if (edits == input.end() || !edits->is_array()) return 0;
    for (kv::json const& edit : *edits) {
        if (!edit.is_array()) continue;
        kv::Transaction transaction{.label = "fuzz", .operations = {}, .undoable = true};
        for (kv::json const& operation : edit)
            if (auto read = kv::operationFromJson(operation))
                transaction.operations.push_back(std::move(*read));
        kv::json const before = document.root();
        if (document.commit(transaction)) {
            if (document.root() != before) std::abort();  // a refused commit changes nothing
            continue;
        }
        kv::json const after = document.root();
        if (document.undo() && document.redo() && document.root() != after) std::abort();
    }
    // Whatever was accepted is still a valid session.
    if (kv::session::validate(document.root(), 8)) std::abort();
    return 0;
}
