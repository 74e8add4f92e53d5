#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kv/base/Json.h"

namespace kv::test {

/// The private X server's display, empty without one.
std::string& sessionDisplay();

/// Runs the GLib main loop until `done` holds or 30 seconds pass; whether it holds.
bool spinMainUntil(std::function<bool()> const& done);
/// Runs the GLib main loop for a while: time for something that must not happen.
void spinMainFor(std::chrono::milliseconds duration);

/// A pack archive holding one gain module and one face file; `native` adds a library for
/// Linux. Its name is "Boosts of " and the id.
std::vector<std::byte> packArchive(std::string const& id, bool native = false);

/// Collects the replies a session gives.
struct Replies {
    std::vector<json> values;
    std::function<void(json)> collect() {
        return [this](json value) { values.push_back(std::move(value)); };
    }
};

}  // namespace kv::test
