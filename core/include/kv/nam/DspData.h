#pragma once

#include "kv/base/Json.h"

#include <optional>
#include <string>
#include <vector>

namespace kv::nam {

/// Everything needed to build one network: the content of a capture file's top level,
/// with the weights already read as floats. Plain data, copyable; nested networks stay
/// inside `config` as JSON.
struct DspData {
    std::string version;
    std::string architecture;
    json config = json::object();
    json metadata = json::object();  ///< empty object when the file has none
    std::vector<float> weights;
    double expectedSampleRate = -1.0;  ///< Hz, the file's "sample_rate"; -1 when absent
};

/// Reads a network object (a whole capture file, or a network nested in one) into a
/// DspData: "version", "architecture", "config", "weights" (numbers, rounded to float),
/// optional "sample_rate" and "metadata". Nothing, with `error` filled when given, for a
/// missing key or a value of the wrong type. Any thread; only std::bad_alloc escapes.
[[nodiscard]] std::optional<DspData> dspDataFromJson(json const& network, std::string* error = nullptr);

}  // namespace kv::nam
