/*
 * Reads the settings of a Linear network from JSON. readLinearConfig throws on a malformed member,
 * and parseLinearConfig is the entry point that hands such a failure to the caller through report.
 * Sizes are only read here; the Linear constructor rejects those below 1.
 */
#include "kv/nam/LinearConfig.h"

#include "ConfigReaders.h"
#include "Fields.h"
#include "Report.h"

#include <algorithm>
#include <cctype>

namespace kv::nam {

namespace detail {

LinearConfig readLinearConfig(json const& config) {
    if (!config.is_object()) fail("the configuration is not an object");
    LinearConfig linear;
    linear.receptiveField = requiredInt(config, "receptive_field");
    linear.bias = requiredBool(config, "bias");
    linear.inChannels = optionalInt(config, "in_channels", 1);
    linear.outChannels = optionalInt(config, "out_channels", 1);
    // The member is optional: without it the field keeps the default from LinearConfig.
    if (json const* implementation = jsonRead::find(config, "implementation")) {
        if (!implementation->is_string()) fail("'implementation' is not a name");
        std::string name = implementation->get<std::string>();
        // Lower-casing makes the match ignore case, so "FFT" equals "fft". The lambda takes
        // unsigned char because std::tolower is undefined for negative values other than EOF.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "auto") {
            linear.implementation = LinearImplementation::automatic;
        } else if (name == "direct" || name == "legacy" || name == "old") {
            linear.implementation = LinearImplementation::direct;
        } else if (name == "fft" || name == "partitioned_fft" || name == "partitioned-fft") {
            linear.implementation = LinearImplementation::fft;
        } else {
            // Quotes the name as written in the file, not the lower-cased copy.
            fail("unknown Linear implementation '" + implementation->get<std::string>() + "'");
        }
    }
    return linear;
}

}  // namespace detail

std::optional<LinearConfig> parseLinearConfig(json const& config, std::string* error) {
    return detail::report([&] { return detail::readLinearConfig(config); }, error);
}

}  // namespace kv::nam
