/*
 * Reads a WaveNet configuration from JSON, accepting older and newer spellings of several
 * settings. Each layer array is read into a plain structure in which single values are spread over
 * all its layers; the post-stack head and a nested condition network are optional. The readers
 * check the form of the data and fail by throwing, while the WaveNet constructor checks that sizes
 * and list lengths agree. The public function turns failures into an empty result with a message.
 */
#include "kv/nam/WaveNetConfig.h"

#include "BuildNetwork.h"
#include "ConfigReaders.h"
#include "Fields.h"
#include "Report.h"

namespace kv::nam {

namespace detail {

namespace {

// Names must match exactly. The function has no return after the last line, so it relies on fail
// never returning.
GatingMode gatingModeNamed(json const& value) {
    if (!value.is_string()) fail("'gating_mode' is not a name");
    std::string const name = value.get<std::string>();
    if (name == "none") return GatingMode::none;
    if (name == "gated") return GatingMode::gated;
    if (name == "blended") return GatingMode::blended;
    fail("unknown gating mode '" + name + "'");
}

// An absent key or false gives an inactive modulation. An object is active unless it says
// otherwise, so an empty one switches on a scale and shift with a single group. A bare true is
// refused, as it is not an object.
FilmConfig readFilm(json const& array, std::string_view key) {
    FilmConfig film;
    json const* value = jsonRead::find(array, key);
    if (value == nullptr || (value->is_boolean() && !value->get<bool>())) return film;
    if (!value->is_object()) fail("'" + std::string(key) + "' is neither false nor an object");
    film.active = optionalBool(*value, "active", true);
    film.shift = optionalBool(*value, "shift", true);
    film.groups = optionalInt(*value, "groups", 1);
    return film;
}

// One activation for every layer, or a list with one per layer.
std::vector<ActivationSpec> readActivations(json const& value, std::size_t layers) {
    // The list keeps its own length even if that differs from the layer count; the WaveNet
    // constructor refuses the mismatch.
    if (value.is_array()) {
        std::vector<ActivationSpec> list;
        list.reserve(value.size());
        for (json const& element : value) list.push_back(readActivation(element));
        return list;
    }
    return std::vector<ActivationSpec>(layers, readActivation(value));
}

LayerArrayConfig readLayerArray(json const& array) {
    if (!array.is_object()) fail("a layer array is not an object");
    LayerArrayConfig config;
    config.inputSize = requiredInt(array, "input_size");
    config.conditionSize = requiredInt(array, "condition_size");
    config.channels = requiredInt(array, "channels");
    // The default is the channel count, so the channels must be read first.
    config.bottleneck = optionalInt(array, "bottleneck", config.channels);
    config.dilations = intList(required(array, "dilations"), "dilations");
    // The dilations define how many layers the array has, and single values below are repeated
    // that many times.
    std::size_t const layers = config.dilations.size();

    json const* kernelSize = jsonRead::find(array, "kernel_size");
    json const* kernelSizes = jsonRead::find(array, "kernel_sizes");
    // The two sides are equal when both keys are present and when both are absent, so one test
    // refuses both cases.
    if ((kernelSize == nullptr) == (kernelSizes == nullptr))
        fail("a layer array needs exactly one of 'kernel_size' and 'kernel_sizes'");
    config.kernelSizes = kernelSizes != nullptr ? intList(*kernelSizes, "kernel_sizes")
                                                : std::vector<int>(layers, toInt(*kernelSize, "kernel_size"));

    config.activations = readActivations(required(array, "activation"), layers);

    ActivationSpec sigmoid;
    sigmoid.kind = ActivationKind::sigmoid;
    if (json const* modes = jsonRead::find(array, "gating_mode")) {
        if (modes->is_array()) {
            for (json const& mode : *modes) config.gatingModes.push_back(gatingModeNamed(mode));
        } else {
            config.gatingModes.assign(layers, gatingModeNamed(*modes));
        }
        // Sigmoid is the default for each layer, and the entries of layers without gating keep it.
        config.secondaryActivations.assign(config.gatingModes.size(), sigmoid);
        if (json const* secondary = jsonRead::find(array, "secondary_activation")) {
            if (secondary->is_array()) {
                if (secondary->size() != config.gatingModes.size())
                    fail("'secondary_activation' needs one entry per layer");
                // Entries belonging to ungated layers are skipped unread, so a placeholder there
                // does not fail. The size test above makes the index valid.
                for (std::size_t i = 0; i < config.gatingModes.size(); ++i)
                    if (config.gatingModes[i] != GatingMode::none)
                        config.secondaryActivations[i] = readActivation((*secondary)[i]);
            } else {
                // A single secondary activation is likewise read only if at least one layer uses
                // gating; otherwise its content is ignored.
                bool anyGating = false;
                for (GatingMode const mode : config.gatingModes) anyGating = anyGating || mode != GatingMode::none;
                if (anyGating) config.secondaryActivations.assign(config.gatingModes.size(), readActivation(*secondary));
            }
        }
    } else {
        // The older form: a flag that means sigmoid-gated layers.
        bool const gated = optionalBool(array, "gated", false);
        // The flag is consulted only when there is no 'gating_mode', and it applies to all layers
        // alike.
        config.gatingModes.assign(layers, gated ? GatingMode::gated : GatingMode::none);
        config.secondaryActivations.assign(layers, sigmoid);
    }

    config.groupsInput = optionalInt(array, "groups_input", 1);
    config.groupsInputMixin = optionalInt(array, "groups_input_mixin", 1);

    if (json const* layer1x1 = jsonRead::find(array, "layer1x1")) {
        if (!layer1x1->is_object()) fail("'layer1x1' is not an object");
        // Once the object is present, both of its keys are required. Without the object, the
        // structure's own defaults stay in force.
        config.layer1x1Active = requiredBool(*layer1x1, "active");
        config.layer1x1Groups = requiredInt(*layer1x1, "groups");
    }
    // Sets the fallback before the optional object is looked at, so that an explicit output count
    // replaces it.
    config.head1x1OutChannels = config.channels;
    if (json const* head1x1 = jsonRead::find(array, "head1x1")) {
        if (!head1x1->is_object()) fail("'head1x1' is not an object");
        config.head1x1Active = requiredBool(*head1x1, "active");
        config.head1x1OutChannels = requiredInt(*head1x1, "out_channels");
        config.head1x1Groups = requiredInt(*head1x1, "groups");
    }

    json const* head = jsonRead::find(array, "head");
    // A null head counts as absent and selects the flat form below.
    if (head != nullptr && !head->is_null()) {
        if (!head->is_object()) fail("a layer array's 'head' is not an object");
        config.headSize = requiredInt(*head, "out_channels");
        config.headKernelSize = requiredInt(*head, "kernel_size");
        config.headBias = requiredBool(*head, "bias");
        config.headDilation = optionalInt(*head, "head_dilation", 1);
    } else {
        // The flat form gives only a size and a bias, so the kernel size and dilation keep the
        // structure's defaults.
        config.headSize = requiredInt(array, "head_size");
        config.headBias = requiredBool(array, "head_bias");
    }

    config.convPreFilm = readFilm(array, "conv_pre_film");
    config.convPostFilm = readFilm(array, "conv_post_film");
    config.inputMixinPreFilm = readFilm(array, "input_mixin_pre_film");
    config.inputMixinPostFilm = readFilm(array, "input_mixin_post_film");
    config.activationPreFilm = readFilm(array, "activation_pre_film");
    config.activationPostFilm = readFilm(array, "activation_post_film");
    config.layer1x1PostFilm = readFilm(array, "layer1x1_post_film");
    config.head1x1PostFilm = readFilm(array, "head1x1_post_film");
    return config;
}

PostStackHeadConfig readPostStackHead(json const& head) {
    if (!head.is_object()) fail("the WaveNet's 'head' is not an object");
    PostStackHeadConfig config;
    config.channels = requiredInt(head, "channels");
    config.outChannels = requiredInt(head, "out_channels");
    config.kernelSizes = intList(required(head, "kernel_sizes"), "kernel_sizes");
    config.activation = readActivation(required(head, "activation"));
    json const* inChannels = jsonRead::find(head, "in_channels");
    // Stays empty for an absent or null key. If given, the WaveNet constructor compares it with
    // the last array's head size.
    if (inChannels != nullptr && !inChannels->is_null()) config.inChannels = toInt(*inChannels, "in_channels");
    return config;
}

}  // namespace

// Reads the whole configuration, including the condition network, which is built here rather than
// merely described. The returned configuration owns that network until the WaveNet constructor
// moves it out.
WaveNetConfig readWaveNetConfig(json const& config, double expectedSampleRate, BuildChoices const& choices) {
    if (!config.is_object()) fail("the configuration is not an object");
    WaveNetConfig wavenet;
    json const& arrays = required(config, "layers");
    if (!arrays.is_array()) fail("'layers' is not a list");
    // Keeps the arrays in file order, which is both the order they run in and the order their
    // weights are read in.
    for (json const& array : arrays) wavenet.layerArrays.push_back(readLayerArray(array));
    required(config, "head_scale");  // present by format; the value played is the last weight
    wavenet.inChannels = optionalInt(config, "in_channels", 1);
    json const* head = jsonRead::find(config, "head");
    if (head != nullptr && !head->is_null()) wavenet.head = readPostStackHead(*head);

    json const* condition = jsonRead::find(config, "condition_dsp");
    if (condition != nullptr && !condition->is_null()) {
        // The nested network gets the same build choices, so both use the same kernels and tanh
        // setting.
        wavenet.conditionDsp = buildNested(*condition, choices);
        // The condition network runs on the same frames as the WaveNet, so it must have
        // been trained at the same rate (both unknown counts as the same).
        if (wavenet.conditionDsp->expectedSampleRate() != expectedSampleRate)
            fail("the condition network was trained at another sample rate");
    }
    return wavenet;
}

}  // namespace detail

// The build choices are made inside the reported step, at the time of the call, because a
// condition network may have to be built while parsing. The error text is written only on failure,
// and a null pointer discards it.
std::optional<WaveNetConfig> parseWaveNetConfig(json const& config, double expectedSampleRate, std::string* error) {
    return detail::report(
        [&] {
            return detail::readWaveNetConfig(
                config, expectedSampleRate,
                detail::BuildChoices{fastTanhEnabled(), &detail::kernelsFor(Instructions::automatic)});
        },
        error);
}

}  // namespace kv::nam
