/*
 * Turns a parsed JSON network into checked DspData, and DspData into a playable model.
 * dspDataFromJson checks the common fields, and buildNetwork picks the architecture, lets its
 * constructor draw weights through a cursor, and records the model's facts. Containers recurse:
 * buildList calls buildNested, which reads the inner JSON and calls buildNetwork again with the
 * same choices. Errors travel as exceptions inside detail, and the two public functions turn them
 * into an error text through report.
 */
#include "kv/nam/Builder.h"

#include "BuildNetwork.h"
#include "ConfigReaders.h"
#include "Containers.h"
#include "Fields.h"
#include "Linear.h"
#include "Lstm.h"
#include "Report.h"
#include "WaveNet.h"
#include "kv/nam/Version.h"

namespace kv::nam {

namespace detail {

namespace {

// Metadata is optional information, so a missing key or a value of another type gives no number
// instead of failing the build.
std::optional<double> metadataNumber(json const& metadata, std::string_view key) {
    json const* value = jsonRead::find(metadata, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

ModelFacts factsOf(DspData const& data) {
    ModelFacts facts;
    facts.expectedSampleRate = data.expectedSampleRate;
    facts.loudness = metadataNumber(data.metadata, "loudness");
    if (auto const level = metadataNumber(data.metadata, "input_level_dbu")) facts.inputLevelDbu = static_cast<float>(*level);
    if (auto const level = metadataNumber(data.metadata, "output_level_dbu")) facts.outputLevelDbu = static_cast<float>(*level);
    return facts;
}

// The networks a container lists, each built as a nested network.
std::vector<std::unique_ptr<Dsp>> buildList(json const& list, BuildChoices const& choices,
                                            char const* memberName, std::vector<double>* maxValues) {
    // Two list shapes are read. With a null memberName each element is itself a network; otherwise
    // each element is an object that holds the network under that name and, when maxValues is
    // given, a numeric max_value. Sizes are appended in step with the models, so index i means the
    // same entry in both. An exception part way releases the networks built so far.
    if (!list.is_array() || list.empty()) fail("a container's list of networks is missing or empty");
    std::vector<std::unique_ptr<Dsp>> models;
    for (json const& element : list) {
        if (memberName == nullptr) {
            models.push_back(buildNested(element, choices));
        } else {
            if (!element.is_object()) fail("a container's entry is not an object");
            models.push_back(buildNested(required(element, memberName), choices));
            if (maxValues != nullptr) {
                json const& maxValue = required(element, "max_value");
                if (!maxValue.is_number()) fail("a container's 'max_value' is not a number");
                maxValues->push_back(maxValue.get<double>());
            }
        }
    }
    return models;
}

void checkChildRates(std::vector<std::unique_ptr<Dsp>> const& models, double rate) {
    // Rates are compared only when both are positive, so an unknown rate on either side passes. A
    // container at 48000 rejects a child at 44100 but accepts one whose rate is -1. The comparison
    // is exact, with no tolerance.
    for (auto const& model : models)
        if (rate > 0 && model->expectedSampleRate() > 0 && model->expectedSampleRate() != rate)
            fail("a container holds a network trained at another sample rate");
}

}  // namespace

std::unique_ptr<Dsp> buildNetwork(DspData const& data, BuildChoices const& choices) {
    if (!isVersionSupported(data.version)) fail("the capture's format version '" + data.version + "' is not supported");
    // The constructors take weights from this one cursor in sequence, so the order in which a
    // network loads its parts has to match the order of the weight list. The container branches do
    // not pass it on, because each nested network is read with a weight list of its own.
    WeightCursor cursor(data.weights);
    std::unique_ptr<Dsp> model;
    std::string const& architecture = data.architecture;
    if (architecture == "Linear") {
        model = std::make_unique<Linear>(readLinearConfig(data.config), cursor, *choices.kernels);
    } else if (architecture == "LSTM") {
        model = std::make_unique<Lstm>(readLstmConfig(data.config), cursor, choices, data.expectedSampleRate);
    } else if (architecture == "WaveNet") {
        model = std::make_unique<WaveNet>(readWaveNetConfig(data.config, data.expectedSampleRate, choices),
                                          cursor, choices);
    } else if (architecture == "SlimmableContainer") {
        std::vector<double> maxValues;
        // The sizes are filled while the list is built, so this call has to finish before
        // maxValues is moved into the container.
        auto submodels = buildList(required(data.config, "submodels"), choices, "model", &maxValues);
        checkChildRates(submodels, data.expectedSampleRate);
        model = std::make_unique<SlimmableContainer>(std::move(submodels), std::move(maxValues));
    } else if (architecture == "Sequential") {
        auto models = buildList(required(data.config, "models"), choices, nullptr, nullptr);
        checkChildRates(models, data.expectedSampleRate);
        model = std::make_unique<Sequential>(std::move(models));
    } else {
        fail("the kind of network '" + architecture + "' is not one this runtime plays");
    }
    // This has to follow construction, since the weights are drawn from the cursor by the
    // constructors above.
    cursor.finish();
    setFacts(*model, factsOf(data));
    return model;
}

std::unique_ptr<Dsp> buildNested(json const& network, BuildChoices const& choices) {
    std::string error;
    // A reading error arrives as text and is thrown again with a prefix. Errors from buildNetwork
    // below are not caught here and pass up to the outermost buildDsp.
    auto data = dspDataFromJson(network, &error);
    if (!data) fail("a nested network cannot be read: " + error);
    return buildNetwork(*data, choices);
}

}  // namespace detail

std::optional<DspData> dspDataFromJson(json const& network, std::string* error) {
    using namespace detail;
    return report(
        [&] {
            if (!network.is_object()) fail("a network is not an object");
            DspData data;
            json const& version = required(network, "version");
            json const& architecture = required(network, "architecture");
            json const& config = required(network, "config");
            json const& weights = required(network, "weights");
            if (!version.is_string()) fail("'version' is not a text");
            if (!architecture.is_string()) fail("'architecture' is not a text");
            if (!config.is_object()) fail("'config' is not an object");
            if (!weights.is_array()) fail("'weights' is not a list");
            data.version = version.get<std::string>();
            data.architecture = architecture.get<std::string>();
            data.config = config;
            data.weights.reserve(weights.size());
            for (json const& weight : weights) {
                if (!weight.is_number()) fail("a weight is not a number");
                // Weights are read as double and narrowed to float, the precision the networks run
                // in.
                data.weights.push_back(static_cast<float>(weight.get<double>()));
            }
            if (json const* rate = jsonRead::find(network, "sample_rate")) {
                if (!rate->is_number()) fail("'sample_rate' is not a number");
                data.expectedSampleRate = rate->get<double>();
            }
            json const* metadata = jsonRead::find(network, "metadata");
            // An explicit null counts as no metadata, while any other value that is not an object
            // fails.
            if (metadata != nullptr && !metadata->is_null()) {
                if (!metadata->is_object()) fail("'metadata' is not an object");
                data.metadata = *metadata;
            }
            return data;
        },
        error);
}

BuildResult buildDsp(DspData const& data, BuildOptions const& options) {
    BuildResult result;
    // An explicit option wins over the process-wide switch. The result is fixed here and handed to
    // every nested build, so turning the switch on later does not alter this model's choices.
    detail::BuildChoices const choices{options.fastTanh.value_or(fastTanhEnabled()),
                                       &detail::kernelsFor(options.instructions)};
    auto model = detail::report([&] { return detail::buildNetwork(data, choices); }, &result.error);
    if (model) {
        result.model = std::move(*model);
        // Only the outermost model gets the caller's setting; networks inside a container are not
        // reached by this call.
        result.model->setPrewarmOnReset(options.prewarmOnReset.value_or(false));
    } else if (result.error.empty()) {
        // Makes sure that a result without a model carries a message.
        result.error = "the network cannot be built";
    }
    return result;
}

}  // namespace kv::nam
