#pragma once

#include "kv/document/Operation.h"

#include <string>
#include <vector>

namespace kv {

/// A labelled list of operations that the document commits as one change: all of them
/// or none. The builders append and return the transaction so that calls chain:
///
///     transaction.set("/tracks/0/name", "Lead").set("/ui/dirty", true);
struct Transaction {
    std::string label;                  ///< shown in the undo history
    std::vector<Operation> operations;  ///< applied in order
    bool undoable = true;               ///< false: applied and reported, but never undone

    Transaction& set(std::string path, json value);
    Transaction& insert(std::string path, json value);
    Transaction& remove(std::string path);
    Transaction& move(std::string from, std::string path);
};

}  // namespace kv
