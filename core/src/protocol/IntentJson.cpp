/*
 * Turns a JSON request into an Intent by its "kind", filling in only the parts that kind uses. On
 * refusal it returns nothing and puts the reason in error. Only the shape is checked here; whether
 * the intent can be carried out is for the engine to say.
 */
#include "kv/protocol/IntentJson.h"

#include <string_view>
#include <utility>

#include "kv/base/Json.h"

namespace kv {

std::optional<Intent> intentFromJson(json const& value, std::string& error) {
    auto const kind = value.is_object() ? value.find("kind") : value.end();
    if (!value.is_object() || kind == value.end() || !kind->is_string()) {
        error = "an intent needs a 'kind'";
        return std::nullopt;
    }
    auto const labelMember = value.find("label");
    // A missing label is an empty one, but a label of another type makes get throw instead of
    // setting error. This applies to each kind, even undo, which doesn't use the label.
    std::string label = labelMember == value.end() ? std::string() : labelMember->get<std::string>();
    std::string const& name = kind->get_ref<std::string const&>();

    Intent intent;
    intent.transaction.undoable = true;
    if (name == "undo") {
        intent.kind = Intent::Kind::undo;
    } else if (name == "redo") {
        intent.kind = Intent::Kind::redo;
    } else if (name == "endGesture") {
        intent.kind = Intent::Kind::endGesture;
    } else if (name == "cancelGesture") {
        intent.kind = Intent::Kind::cancelGesture;
    } else if (name == "beginGesture") {
        intent.kind = Intent::Kind::beginGesture;
        intent.transaction.label = std::move(label);
    } else if (name == "commit") {
        auto const operations = value.find("operations");
        if (operations == value.end() || !operations->is_array()) {
            error = "a commit needs a list of 'operations'";
            return std::nullopt;
        }
        intent.kind = Intent::Kind::commit;
        intent.transaction.label = std::move(label);
        intent.transaction.operations.reserve(operations->size());
        // One bad element refuses the whole commit, so no part of the list gets through. An empty
        // list is accepted.
        for (json const& element : *operations) {
            std::optional<Operation> operation = operationFromJson(element);
            if (!operation) {
                // Replacing bad bytes keeps the refusal itself from throwing.
                error = "not an operation: " + element.dump(-1, ' ', false, json::error_handler_t::replace);
                return std::nullopt;
            }
            intent.transaction.operations.push_back(std::move(*operation));
        }
    } else {
        error = "unknown intent '" + name + "'";
        return std::nullopt;
    }
    return intent;
}

}  // namespace kv
