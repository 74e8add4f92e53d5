/*
 * Takes telemetry topic names apart into ids and flags, and packs a row of numbers into the runs
 * that changed since the row before. Each parser answers with nothing when the text is not of its
 * form, so a caller can try one after another. The functions share no state and work on their
 * arguments alone.
 */
#include "kv/protocol/TelemetryTopics.h"

#include <algorithm>
#include <cmath>

namespace kv::protocol::telemetry {

namespace {

/// The rest after `prefix`, split at its first colon into two non-empty parts.
std::optional<NodeTopic> splitFirst(std::string_view topic, std::string_view prefix) noexcept {
    if (!topic.starts_with(prefix)) return std::nullopt;
    std::string_view const rest = topic.substr(prefix.size());
    std::size_t const colon = rest.find(':');
    // "node:a:b:c" gives "a" and "b:c"; "node:a", "node:a:" and "node::b" give nothing.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
    return NodeTopic{rest.substr(0, colon), rest.substr(colon + 1)};
}

// A NaN on either side counts as a change, even when it follows another NaN.
bool differs(double next, double previous) noexcept {
    return std::isnan(next) || std::isnan(previous) || next != previous;
}

}  // namespace

std::optional<MeterTopic> meterTopic(std::string_view topic) noexcept {
    constexpr std::string_view prefix = "meter:";
    if (!topic.starts_with(prefix) || topic.size() == prefix.size()) return std::nullopt;
    std::string_view const rest = topic.substr(prefix.size());
    if (rest == "output") return MeterTopic{{}, false};
    if (rest == "input") return MeterTopic{{}, true};
    // Split at the last colon, so an id may hold colons itself: "meter:a:b:in" gives the id "a:b"
    // and the input side.
    std::size_t const colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view const side = rest.substr(colon + 1);
    if (side != "in" && side != "out") return std::nullopt;
    return MeterTopic{rest.substr(0, colon), side == "in"};
}

std::optional<TunerTopic> tunerTopic(std::string_view topic) noexcept {
    constexpr std::string_view prefix = "tuner:";
    constexpr std::string_view muted = ":muted";
    if (!topic.starts_with(prefix)) return std::nullopt;
    // The length check matters for "tuner:muted", where prefix and suffix would share one colon:
    // its 11 characters are fewer than 6 + 6, the subtraction below would wrap, and so it is read
    // as the id "muted".
    if (topic.size() >= prefix.size() + muted.size() && topic.ends_with(muted)) {
        std::string_view const id = topic.substr(prefix.size(), topic.size() - prefix.size() - muted.size());
        if (id.empty()) return std::nullopt;
        return TunerTopic{id, true};
    }
    std::string_view const id = topic.substr(prefix.size());
    if (id.empty()) return std::nullopt;
    return TunerTopic{id, false};
}

std::optional<NodeTopic> nodeTopic(std::string_view topic) noexcept { return splitFirst(topic, "node:"); }

std::optional<NodeTopic> loadTopic(std::string_view topic) noexcept { return splitFirst(topic, "cpu:"); }

// The colon decides between this and `loadTopic`: "cpu:a" is a track, "cpu:a:b" belongs to the
// other. The result views the caller's text and must not outlive it.
std::optional<std::string_view> trackCpuTopic(std::string_view topic) noexcept {
    constexpr std::string_view prefix = "cpu:";
    if (!topic.starts_with(prefix)) return std::nullopt;
    std::string_view const rest = topic.substr(prefix.size());
    if (rest.empty() || rest.find(':') != std::string_view::npos) return std::nullopt;
    return rest;
}

// The result is the compared length, then start, length and values for each run; equal rows give
// the length alone. `always` lists indices sent even when unchanged and has to be ascending for
// the binary search.
std::vector<double> changedRuns(std::span<double const> next, std::span<double const> previous,
                                std::span<std::uint64_t const> always) {
    std::size_t const n = std::min(next.size(), previous.size());
    auto changed = [&](std::size_t i) {
        return differs(next[i], previous[i]) || std::binary_search(always.begin(), always.end(), i);
    };
    std::vector<double> runs;
    runs.push_back(static_cast<double>(n));
    std::size_t i = 0;
    while (i < n) {
        if (!changed(i)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        // Up to two unchanged values are carried along, since a new run would cost two numbers as
        // well. With changes at 1 and 4 of 6 values the result is 6, 1, 4 and the values 1 to 4;
        // changes at 1 and 5 make two runs.
        for (std::size_t j = i + 1; j < n && j <= end + 2; ++j)
            if (changed(j)) end = j + 1;
        runs.push_back(static_cast<double>(i));
        runs.push_back(static_cast<double>(end - i));
        runs.insert(runs.end(), next.begin() + static_cast<std::ptrdiff_t>(i),
                    next.begin() + static_cast<std::ptrdiff_t>(end));
        i = end;
    }
    return runs;
}

// The floor meets the curve at 0.00001, which is -100 dB; zero, negative values and NaN fail the
// comparison and get the floor too.
float decibels(float x) noexcept { return x > 0.00001f ? 20.0f * std::log10(x) : -100.0f; }

}  // namespace kv::protocol::telemetry
