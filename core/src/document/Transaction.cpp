/*
 * Builds up a list of operations in call order; each method appends one and returns the same
 * transaction so that calls chain, taking its arguments by value so they can be moved into the
 * operation.
 */
#include "kv/document/Transaction.h"

#include <utility>

namespace kv {

Transaction& Transaction::set(std::string path, json value) {
    operations.push_back(Operation::set(std::move(path), std::move(value)));
    return *this;
}

Transaction& Transaction::insert(std::string path, json value) {
    operations.push_back(Operation::insert(std::move(path), std::move(value)));
    return *this;
}

Transaction& Transaction::remove(std::string path) {
    operations.push_back(Operation::remove(std::move(path)));
    return *this;
}

Transaction& Transaction::move(std::string from, std::string path) {
    operations.push_back(Operation::move(std::move(from), std::move(path)));
    return *this;
}

}  // namespace kv
