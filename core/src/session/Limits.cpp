#include "kv/session/Limits.h"

#include <algorithm>
#include <string>

#include "kv/base/Json.h"

namespace kv::session {
namespace {

/// How many containers hold a value at `path`: one per segment.
std::size_t segmentsOf(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

Error tooDeep() {
    return Error{"the session nests its values more than " + std::to_string(maxDepth) + " levels deep"};
}

}  // namespace

std::optional<Error> sizeProblem(json const& session) {
    if (!isNestedWithin(session, maxDepth)) return tooDeep();
    return std::nullopt;
}

std::optional<Error> editProblem(json const& root, std::span<Operation const> operations) {
    for (Operation const& operation : operations) {
        std::size_t const segments = segmentsOf(operation.path);
        json const* value = nullptr;
        if (operation.op == Operation::Kind::set || operation.op == Operation::Kind::insert)
            value = &operation.value;
        else if (operation.op == Operation::Kind::move)
            value = findPointer(root, operation.from);
        if (value == nullptr) continue;
        if (segments > maxDepth || !isNestedWithin(*value, maxDepth - segments))
            return Error{"the change was refused: it would nest the session more than " + std::to_string(maxDepth) +
                         " levels deep"};
    }
    return std::nullopt;
}

}  // namespace kv::session
