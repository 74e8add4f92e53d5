#pragma once

// The telemetry topic texts the engine serves, parsed, and the run lists that carry a
// module's readings after their first frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kv/base/Decimals.h"

namespace kv::protocol::telemetry {

/// "meter:input", "meter:output" (empty track) or "meter:" track ":in" / ":out"; the last
/// colon splits the track id, which may hold colons.
struct MeterTopic {
    std::string_view track;
    bool input = false;
};
/// "tuner:" id, or "tuner:" id ":muted".
struct TunerTopic {
    std::string_view id;
    bool muted = false;
};
/// "node:" or "cpu:" track ":" node; the first colon splits, so the node id may hold colons.
struct NodeTopic {
    std::string_view track;
    std::string_view node;
};

std::optional<MeterTopic> meterTopic(std::string_view topic) noexcept;
std::optional<TunerTopic> tunerTopic(std::string_view topic) noexcept;
std::optional<NodeTopic> nodeTopic(std::string_view topic) noexcept;
std::optional<NodeTopic> loadTopic(std::string_view topic) noexcept;
/// "cpu:" track, the track id without a colon.
std::optional<std::string_view> trackCpuTopic(std::string_view topic) noexcept;

/// n, then runs of start, count and the count's new values, over the positions that
/// changed (a NaN always differs) or are listed in `always` (ascending); up to two
/// unchanged values between changed ones stay inside a run. `previous` has as many
/// values as `next`.
std::vector<double> changedRuns(std::span<double const> next, std::span<double const> previous,
                                std::span<std::uint64_t const> always);

using kv::roundTo;
/// 20 log10(x) in single precision above 0.00001, else -100.
float decibels(float x) noexcept;

}  // namespace kv::protocol::telemetry
