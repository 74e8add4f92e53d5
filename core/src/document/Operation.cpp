/*
 * Applies single edits to a JSON document and returns for each the operation that takes it back,
 * which is what undo is built from. applyOperation picks a helper by kind; the helper parses the
 * path, finds the container of the last token, checks the place and only then changes the
 * document. A refusal travels as a private exception and leaves applyOperation as an error text,
 * with the document's content as it was. Operations also convert to and from JSON, and findPointer
 * looks values up without changing them.
 */
#include "kv/document/Operation.h"

#include "kv/document/Pointer.h"

#include <limits>
#include <utility>

namespace kv {

Operation Operation::set(std::string path, json value) {
    return Operation{Kind::set, std::move(path), {}, std::move(value)};
}
Operation Operation::insert(std::string path, json value) {
    return Operation{Kind::insert, std::move(path), {}, std::move(value)};
}
Operation Operation::remove(std::string path) {
    return Operation{Kind::remove, std::move(path), {}, nullptr};
}
Operation Operation::move(std::string from, std::string path) {
    // The arguments read source first, but the struct holds the destination before the source.
    return Operation{Kind::move, std::move(path), std::move(from), nullptr};
}

namespace {

/// A refusal inside one operation. Only the helpers below raise it and only
/// applyOperation catches it, turning it into the Applied error.
struct Refused {
    std::string message;
};

// The opening quote is added here; `closing` has to begin with the closing one.
[[noreturn]] void refuse(std::string_view path, std::string_view closing) {
    std::string message;
    message.reserve(path.size() + closing.size() + 1);
    message += '\'';
    message += path;
    message += closing;
    throw Refused{std::move(message)};
}

std::vector<std::string> parsePointer(std::string_view text) {
    auto tokens = pointerTokens(text);
    if (!tokens) refuse(text, "' is not a valid path");
    return std::move(*tokens);
}

// "/" separates segments and "~" starts an escape, so both are replaced inside a name: "a/b~c"
// becomes "a~1b~0c".
void appendEscaped(std::string& out, std::string_view segment) {
    for (char const c : segment) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
}

/// An array element by RFC 6901: decimal digits without a leading zero, within a
/// 64-bit index and below the size. "-" never names an element.
std::optional<std::size_t> elementIndex(std::string_view token, std::size_t size) noexcept {
    if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
    std::uint64_t index = 0;
    for (char const c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product itself could wrap. With 1844674407370955161
        // read so far, a next digit of 5 still fits in 64 bits and a 6 does not.
        if (index > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        index = index * 10 + digit;
    }
    if (index >= size) return std::nullopt;
    return static_cast<std::size_t>(index);
}

/// One step of resolution; the library's own lookups are not used because they can
/// throw on some array tokens.
template <typename Json>
Json* child(Json& value, std::string_view token) noexcept {
    // The result points into the document, so it holds only until the container changes. Null
    // means that there is no such member or element, or that the value is neither an object nor an
    // array.
    if (value.is_object()) {
        auto& members = value.template get_ref<
            std::conditional_t<std::is_const_v<Json>, json::object_t const&, json::object_t&>>();
        auto const found = members.find(token);
        return found == members.end() ? nullptr : &found->second;
    }
    if (value.is_array()) {
        auto& elements = value.template get_ref<
            std::conditional_t<std::is_const_v<Json>, json::array_t const&, json::array_t&>>();
        auto const index = elementIndex(token, elements.size());
        return index ? &elements[*index] : nullptr;
    }
    return nullptr;
}

/// The object or array that holds the place `tokens` names; the last token is then
/// the member name or the array position.
json& containerOf(json& document, std::vector<std::string> const& tokens, std::string_view path) {
    if (tokens.empty()) throw Refused{"the document root has no container"};
    json* parent = &document;
    // Stops one token short: for "/a/b/0" it walks through "a" and "b" and leaves "0" to the
    // caller. Nothing is created on the way, so a missing parent is a refusal.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        parent = child(*parent, tokens[i]);
        if (parent == nullptr) refuse(path, "' is inside something that does not exist");
    }
    if (!parent->is_object() && !parent->is_array()) refuse(path, "' is inside a value that holds nothing");
    return *parent;
}

// Unlike elementIndex, this explains a bad token by refusing. endAllowed is for inserts, where the
// place after the last element, also written "-", is a valid target.
std::size_t arrayIndex(std::string_view token, std::size_t size, bool endAllowed, std::string_view path) {
    if (endAllowed && token == "-") return size;
    bool const digitsOnly = !token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos;
    // At most nine digits are let through, so the sum below stays under a thousand million and
    // cannot overflow.
    if (!digitsOnly || (token.size() > 1 && (token.front() == '0' || token.size() > 9)))
        refuse(path, "' does not end in an array index");
    std::size_t position = 0;
    for (char const c : token) position = position * 10 + static_cast<std::size_t>(c - '0');
    // With three elements an insert may go to 0 through 3, while a set or a removal must name 0
    // through 2.
    if (endAllowed ? position > size : position >= size) refuse(path, "' is past the end of its array");
    return position;
}

/// The parent's tokens written again, then the decimal position: the exact place an
/// array insert landed, whatever token it was given ("-" or a number).
std::string elementPath(std::vector<std::string> const& tokens, std::size_t position) {
    std::string out;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        out += '/';
        appendEscaped(out, tokens[i]);
    }
    out += '/';
    out += std::to_string(position);
    return out;
}

// Returns the operation that removes the value again. An insert never overwrites: an existing
// member is refused, and array elements from the position on shift up by one.
Operation insertValue(json& document, std::string const& path, json value) {
    auto const tokens = parsePointer(path);
    json& container = containerOf(document, tokens, path);
    std::string const& last = tokens.back();
    if (container.is_object()) {
        auto& members = container.get_ref<json::object_t&>();
        if (members.find(last) != members.end()) refuse(path, "' already exists");
        members.emplace(last, std::move(value));
        return Operation::remove(path);
    }
    auto& elements = container.get_ref<json::array_t&>();
    std::size_t const position = arrayIndex(last, elements.size(), true, path);
    elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(position), std::move(value));
    // Names the position actually used, because "-" cannot be removed: inserting at "/list/-" into
    // three elements is undone by removing "/list/3".
    return Operation::remove(elementPath(tokens, position));
}

// Carries the value beside the inverse because a move has to insert it elsewhere.
struct Removed {
    Operation inverse;
    json value;
};

Removed removeValue(json& document, std::string const& path) {
    auto const tokens = parsePointer(path);
    json& container = containerOf(document, tokens, path);
    std::string const& last = tokens.back();
    json removed;
    if (container.is_object()) {
        auto& members = container.get_ref<json::object_t&>();
        auto const found = members.find(last);
        if (found == members.end()) refuse(path, "' does not exist");
        removed = std::move(found->second);
        members.erase(found);
    } else {
        auto& elements = container.get_ref<json::array_t&>();
        std::size_t const position = arrayIndex(last, elements.size(), false, path);
        removed = std::move(elements[position]);
        elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(position));
    }
    // Braced initialisers run from left to right, so the inverse gets its copy before the value is
    // moved out. Swapping the two would store an emptied value for undo.
    return Removed{Operation::insert(path, removed), std::move(removed)};
}

// The inverse depends on what was there: a replaced value is set back, while a member that this
// call created is removed.
Operation setValue(json& document, std::string const& path, json const& value) {
    auto const tokens = parsePointer(path);
    // The root has no container to look in, so the whole document is exchanged here.
    if (tokens.empty()) {
        json previous = std::exchange(document, value);
        return Operation::set(path, std::move(previous));
    }
    json& container = containerOf(document, tokens, path);
    std::string const& last = tokens.back();
    if (container.is_object()) {
        auto& members = container.get_ref<json::object_t&>();
        auto const found = members.find(last);
        if (found == members.end()) {
            members.emplace(last, value);
            return Operation::remove(path);
        }
        json previous = std::exchange(found->second, value);
        return Operation::set(path, std::move(previous));
    }
    auto& elements = container.get_ref<json::array_t&>();
    // A set replaces an element but never lengthens an array, so "-" and the position after the
    // end are refused.
    std::size_t const position = arrayIndex(last, elements.size(), false, path);
    json previous = std::exchange(elements[position], value);
    return Operation::set(path, std::move(previous));
}

Operation moveValue(json& document, Operation const& operation) {
    // The destination is resolved after the removal, so it counts without the moved value: taking
    // "/l/0" to "/l/2" in [a, b, c] gives [b, c, a].
    Removed removed = removeValue(document, operation.from);
    try {
        // The value is copied so that it is still at hand to put back on refusal.
        Operation landed = insertValue(document, operation.path, removed.value);
        // landed is the remove operation for the new place, so its path says exactly where the
        // value now is; the inverse moves it from there back to the source.
        return Operation::move(std::move(landed.path), operation.from);
    } catch (Refused const&) {
        // Back where it came from, at its old position: the document is as before.
        (void)insertValue(document, operation.from, std::move(removed.value));
        throw;
    }
}

}  // namespace

// Exactly one side of the result is filled: the inverse on success, the message on refusal. Other
// exceptions, such as a failed allocation, are not caught here and pass to the caller.
Applied applyOperation(json& document, Operation const& operation) {
    try {
        switch (operation.op) {
            case Operation::Kind::set:
                return Applied{setValue(document, operation.path, operation.value), {}};
            case Operation::Kind::insert:
                return Applied{insertValue(document, operation.path, operation.value), {}};
            case Operation::Kind::remove:
                return Applied{std::move(removeValue(document, operation.path).inverse), {}};
            case Operation::Kind::move:
                return Applied{moveValue(document, operation), {}};
        }
    } catch (Refused& refused) {
        return Applied{std::nullopt, std::move(refused.message)};
    }
    // Reached only when op holds a value outside the four kinds.
    return Applied{std::nullopt, "unknown operation"};
}

json toJson(Operation const& operation) {
    switch (operation.op) {
        case Operation::Kind::set:
            return json{{"op", "set"}, {"path", operation.path}, {"value", operation.value}};
        case Operation::Kind::insert:
            return json{{"op", "insert"}, {"path", operation.path}, {"value", operation.value}};
        case Operation::Kind::remove:
            return json{{"op", "remove"}, {"path", operation.path}};
        case Operation::Kind::move:
            return json{{"op", "move"}, {"from", operation.from}, {"path", operation.path}};
    }
    return nullptr;
}

// Checks the shape only: a path that is malformed or leads nowhere is accepted here and refused
// when the operation is applied. Members that the operation does not use are ignored.
std::optional<Operation> operationFromJson(json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto const& members = value.get_ref<json::object_t const&>();
    // Gives a pointer into `value`, or null both for a missing member and for one that is not a
    // string.
    auto const text = [&](std::string_view key) -> std::string const* {
        auto const found = members.find(key);
        return found != members.end() && found->second.is_string()
                   ? found->second.get_ptr<std::string const*>()
                   : nullptr;
    };
    std::string const* op = text("op");
    std::string const* path = text("path");
    if (op == nullptr || path == nullptr) return std::nullopt;
    if (*op == "remove") return Operation::remove(*path);
    if (*op == "move") {
        std::string const* from = text("from");
        if (from == nullptr) return std::nullopt;
        return Operation::move(*from, *path);
    }
    if (*op != "set" && *op != "insert") return std::nullopt;
    auto const found = members.find("value");
    // Only a missing "value" is rejected; an explicit null is a legitimate value to set or insert.
    if (found == members.end()) return std::nullopt;
    return *op == "set" ? Operation::set(*path, found->second) : Operation::insert(*path, found->second);
}

// Escapes each segment, so a name containing "/" stays one segment; an empty list gives "", the
// document root.
std::string pathOf(std::vector<std::string> const& segments) {
    std::string out;
    for (auto const& segment : segments) {
        out += '/';
        appendEscaped(out, segment);
    }
    return out;
}

// An invalid path and a missing value both give null. The result points into the document and must
// not be kept across an edit.
json const* findPointer(json const& document, std::string_view pointer) noexcept {
    try {
        auto const tokens = pointerTokens(pointer);
        if (!tokens) return nullptr;
        json const* value = &document;
        for (auto const& token : *tokens) {
            value = child(*value, token);
            if (value == nullptr) return nullptr;
        }
        // With no tokens the loop does not run and the result is the document itself.
        return value;
    } catch (std::bad_alloc const&) {
        // Splitting the path allocates, and an exception leaving a noexcept function would end the
        // program, so running out of memory is reported as not found.
        return nullptr;
    }
}

}  // namespace kv
