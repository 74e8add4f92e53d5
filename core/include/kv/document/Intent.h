#pragma once

#include "kv/document/Transaction.h"

#include <cstdint>

namespace kv {

/// One edit intent of the page, as the engine applies it to the session document. A
/// commit carries its label and operations in the transaction; a gesture begin carries
/// only the gesture's label there; the other kinds leave it empty.
struct Intent {
    enum class Kind : std::uint8_t {
        commit = 0,
        undo = 1,
        redo = 2,
        beginGesture = 3,
        endGesture = 4,
        cancelGesture = 5,
    };

    Kind kind = Kind::commit;
    Transaction transaction;
};

}  // namespace kv
