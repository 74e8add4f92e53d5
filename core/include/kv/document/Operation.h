#pragma once

#include "kv/base/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// One edit at one place of a JSON document, the place named by a JSON Pointer. The
/// four kinds are a strict subset of JSON Patch: set adds or replaces an object member
/// or replaces an array element; insert adds a new object member or puts an element
/// into an array (the token "-" appends); remove takes a member or element out; move
/// removes at `from` and inserts the value at `path`. Neither kind creates missing
/// parents. Every applied operation yields its exact inverse, which is all that undo,
/// redo and rollback are made of.
struct Operation {
    enum class Kind : std::uint8_t { set = 0, insert = 1, remove = 2, move = 3 };

    Kind op = Kind::set;
    std::string path;  ///< the place edited; the destination of a move
    std::string from;  ///< the source of a move; empty for the other kinds
    json value;        ///< for set and insert; null otherwise

    static Operation set(std::string path, json value);
    static Operation insert(std::string path, json value);
    static Operation remove(std::string path);
    /// Note the order: the source comes first.
    static Operation move(std::string from, std::string path);

    friend bool operator==(Operation const&, Operation const&) = default;
};

/// The outcome of applying one operation: the inverse when it was applied, else the
/// refusal message (for example "'/tracks/3' is past the end of its array").
struct Applied {
    std::optional<Operation> inverse;
    std::string error;
};

/// Applies one operation to `document` in place. A refusal leaves the document exactly
/// as it was and comes back as the error; nothing is thrown.
[[nodiscard]] Applied applyOperation(json& document, Operation const& operation);

/// The JSON form in which the page sends edits and the engine reports them:
/// {"op", "path"} plus "value" for set and insert, "from" for move. An operation of
/// an unknown kind gives null.
json toJson(Operation const& operation);

/// Reads the JSON form; nothing when it is not a well-formed operation.
std::optional<Operation> operationFromJson(json const& value);

/// The pointer made of `segments`, each escaped ("~" as "~0", "/" as "~1"); no
/// segments give the empty text, which names the whole document.
std::string pathOf(std::vector<std::string> const& segments);

/// The value `pointer` names inside `document`, or null when the pointer is malformed
/// or names nothing ("-" and indexes past the end name nothing; "" names the root).
/// Walks the tokens itself so that no lookup can throw.
json const* findPointer(json const& document, std::string_view pointer) noexcept;

}  // namespace kv
