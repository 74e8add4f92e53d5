#pragma once

#include "kv/base/JsonFwd.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kv::capture {

/// The channel counts of a network.
struct Shape {
    std::int32_t inputs = 0;
    std::int32_t outputs = 0;
    bool operator==(Shape const&) const = default;
};

/// Figures summed over every network of one capture while it is checked; they only grow.
struct Tally {
    std::uint64_t networks = 0;  ///< networks checked, nested ones included
    std::uint64_t numbers = 0;   ///< weights of all networks checked
    std::uint64_t memory = 0;    ///< working memory, in values
    std::uint64_t rows = 0;      ///< intermediate signal rows computed per frame
    double prewarm = 0.0;        ///< frames the networks need to settle
};

/// Decides, from the JSON and the runtime's configuration readers, without building the
/// network, whether a network and everything nested in it may be played: its kind, every
/// size, the exact number of weights, and the capture-wide limits on networks, weights,
/// memory and prewarm time. `level` is the nesting level (the document is 0). At the top
/// level `weights` receives the network's own weights as floats. Gives the network's
/// shape, or throws Refusal with the message for the user; errors of the configuration
/// readers are thrown as std::runtime_error. Any thread.
Shape checkNetwork(json const& network, int level, Tally& tally, std::vector<float>* weights = nullptr);

/// Checks every network listed under `list` in a container's configuration (each element
/// itself a network, or, with `member`, an object holding it under that key) at
/// `level` + 1, and gives their shapes in order. Throws Refusal.
std::vector<Shape> checkInner(json const& config, std::string_view list, std::optional<std::string_view> member,
                              int level, Tally& tally);

/// Whether every element of a "weights" array is a number within single-precision range;
/// when `into` is given, appends each as a float (its storage reserved first).
bool readWeights(json const& weights, std::vector<float>* into = nullptr);

}  // namespace kv::capture
