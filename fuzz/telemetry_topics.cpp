// Telemetry topic texts from the page and the run lists of module readings. The whole
// input is parsed as a topic: whatever a parser accepts must have non-empty ids that lie
// inside the text. The input's bytes also make two value lists (one byte a value, equal
// lengths, a byte of 255 a NaN) and a list of always-sent indexes: replaying the run list
// over the old values must give the new ones, runs in order, inside the list and never
// overlapping.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/TelemetryTopics.h"

namespace {

namespace telemetry = kv::protocol::telemetry;

void check(bool holds) {
    if (!holds) std::abort();
}

bool inside(std::string_view part, std::string_view text) {
    return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

void checkTopic(std::string_view topic) {
    bool parsed = false;
    if (auto const meter = telemetry::meterTopic(topic)) {
        parsed = true;
        check(inside(meter->track, topic) || meter->track.empty());
    }
    if (auto const tuner = telemetry::tunerTopic(topic)) {
        parsed = true;
        check(!tuner->id.empty() && inside(tuner->id, topic));
    }
    for (auto const node : {telemetry::nodeTopic(topic), telemetry::loadTopic(topic)}) {
        if (!node) continue;
        parsed = true;
        check(!node->track.empty() && !node->node.empty() && node->track.find(':') == std::string_view::npos);
        check(inside(node->track, topic) && inside(node->node, topic));
    }
    if (auto const track = telemetry::trackCpuTopic(topic)) {
        parsed = true;
        check(!track->empty() && track->find(':') == std::string_view::npos);
    }
    if (parsed) check(kv::BridgeEndpoint::isTopic(topic));
}

double valueOf(std::uint8_t byte) {
    return byte == 255 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(byte % 8);
}

void checkRuns(std::uint8_t const* data, std::size_t size) {
    std::size_t const n = size / 2;
    std::vector<double> previous(n);
    std::vector<double> next(n);
    std::vector<std::uint64_t> always;
    for (std::size_t i = 0; i < n; ++i) {
        previous[i] = valueOf(data[i]);
        next[i] = valueOf(data[n + i]);
        if (data[i] % 7 == 3) always.push_back(i);
    }
    std::vector<double> const runs = telemetry::changedRuns(next, previous, always);
    check(!runs.empty() && runs[0] == static_cast<double>(n));
    std::vector<double> replayed = previous;
    std::size_t at = 1;
    std::size_t end = 0;
    while (at < runs.size()) {
        check(at + 1 < runs.size());
        auto const start = static_cast<std::size_t>(runs[at]);
        auto const count = static_cast<std::size_t>(runs[at + 1]);
        check(count >= 1 && start >= end && start + count <= n && at + 2 + count <= runs.size());
        for (std::size_t k = 0; k < count; ++k) replayed[start + k] = runs[at + 2 + k];
        end = start + count;
        at += 2 + count;
    }
    for (std::size_t i = 0; i < n; ++i) {
        check(std::isnan(next[i]) ? std::isnan(replayed[i]) : replayed[i] == next[i]);
    }
    for (std::uint64_t const index : always) {
        bool carried = false;
        for (std::size_t at2 = 1; at2 < runs.size();) {
            auto const start = static_cast<std::size_t>(runs[at2]);
            auto const count = static_cast<std::size_t>(runs[at2 + 1]);
            carried = carried || (index >= start && index < start + count);
            at2 += 2 + count;
        }
        check(carried);
    }
}

}  // namespace

KV_FUZZ_TARGET(telemetry_topics) {
    checkTopic(kv::fuzz::textOf(data, size));
    checkRuns(data, size);
    return 0;
}
