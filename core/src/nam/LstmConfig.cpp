/*
 * Reads the sizes of an LSTM from JSON. The inner reader throws on bad input, and the public
 * function turns that into an empty optional and a message.
 */
#include "kv/nam/LstmConfig.h"

#include "ConfigReaders.h"
#include "Fields.h"
#include "Report.h"

namespace kv::nam {

namespace detail {

LstmConfig readLstmConfig(json const& config) {
    if (!config.is_object()) fail("the configuration is not an object");
    LstmConfig lstm;
    lstm.numLayers = requiredInt(config, "num_layers");
    lstm.inputSize = requiredInt(config, "input_size");
    lstm.hiddenSize = requiredInt(config, "hidden_size");
    // Each channel count may be left out, which gives one channel.
    lstm.inChannels = optionalInt(config, "in_channels", 1);
    lstm.outChannels = optionalInt(config, "out_channels", 1);
    return lstm;
}

}  // namespace detail

std::optional<LstmConfig> parseLstmConfig(json const& config, std::string* error) {
    return detail::report([&] { return detail::readLstmConfig(config); }, error);
}

}  // namespace kv::nam
