#pragma once

#include "Fields.h"

#include <new>
#include <optional>
#include <string>

namespace kv::nam::detail {

/// Runs a throwing step and reports its failure as a value: the reason of a ModelError,
/// or the text of a JSON or other library error. std::bad_alloc passes through.
template <class Step>
auto report(Step&& step, std::string* error) -> std::optional<decltype(step())> {
    try {
        return step();
    } catch (std::bad_alloc const&) {
        throw;
    } catch (ModelError const& failure) {
        if (error != nullptr) *error = failure.what();
    } catch (std::exception const& failure) {
        if (error != nullptr) *error = std::string("the network cannot be read: ") + failure.what();
    }
    return std::nullopt;
}

}  // namespace kv::nam::detail
