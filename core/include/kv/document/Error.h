#pragma once

#include <string>

namespace kv {

/// Why an edit, a load or a validation was refused: one plain-English message. Fallible
/// operations of the document, the validators and the engine return an optional Error
/// that is empty on success.
struct Error {
    std::string message;

    friend bool operator==(Error const&, Error const&) = default;
};

}  // namespace kv
