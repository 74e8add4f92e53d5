#pragma once

#include "kv/base/JsonFwd.h"
#include "kv/nam/Activation.h"
#include "kv/nam/Dsp.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::nam {

/// How a WaveNet layer turns its convolution output into its activation.
enum class GatingMode {
    none,     ///< act(z)
    gated,    ///< act(top) * act2(bottom)
    blended,  ///< alpha * act(top) + (1 - alpha) * top, alpha = act2(bottom)
};

/// A feature-wise modulation of a layer signal by the condition.
struct FilmConfig {
    bool active = false;
    bool shift = true;  ///< scale and shift; without, scale only
    int groups = 1;
};

/// One layer array of a WaveNet. Per-layer lists hold what the file gives (a single value
/// is repeated for every layer), so that their lengths can be checked against each other.
struct LayerArrayConfig {
    int inputSize = 0;
    int conditionSize = 0;
    int channels = 0;
    int bottleneck = 0;  ///< the file's "bottleneck", else channels
    std::vector<int> kernelSizes;
    std::vector<int> dilations;
    std::vector<ActivationSpec> activations;
    std::vector<GatingMode> gatingModes;
    /// One per gating mode; entries of layers without gating hold the default, unread.
    std::vector<ActivationSpec> secondaryActivations;
    int groupsInput = 1;
    int groupsInputMixin = 1;
    bool layer1x1Active = true;
    int layer1x1Groups = 1;
    bool head1x1Active = false;
    int head1x1OutChannels = 0;  ///< the file's value, else channels
    int head1x1Groups = 1;
    int headSize = 0;  ///< the array's head output width
    int headKernelSize = 1;
    int headDilation = 1;
    bool headBias = false;
    FilmConfig convPreFilm;
    FilmConfig convPostFilm;
    FilmConfig inputMixinPreFilm;
    FilmConfig inputMixinPostFilm;
    FilmConfig activationPreFilm;
    FilmConfig activationPostFilm;
    FilmConfig layer1x1PostFilm;
    FilmConfig head1x1PostFilm;
};

/// The convolutions after the last layer array.
struct PostStackHeadConfig {
    int channels = 0;
    int outChannels = 0;
    std::vector<int> kernelSizes;
    ActivationSpec activation;
    std::optional<int> inChannels;
};

/// The configuration of a "WaveNet" network. Move-only: it owns the condition network
/// that reading it built.
struct WaveNetConfig {
    std::vector<LayerArrayConfig> layerArrays;
    int inChannels = 1;
    /// Built from "condition_dsp" (without prewarm); null when there is none.
    std::unique_ptr<Dsp> conditionDsp;
    std::optional<PostStackHeadConfig> head;
};

/// Reads a WaveNet configuration with every key and default of the format, and builds its
/// condition network. `expectedSampleRate` (Hz, -1 unknown) is the rate of the file the
/// configuration belongs to. Sizes are not range-checked here. Nothing, with `error`
/// filled when given, for a missing key, a wrong type, an unknown name or a condition
/// network that cannot be built. Any thread; only std::bad_alloc escapes.
[[nodiscard]] std::optional<WaveNetConfig> parseWaveNetConfig(json const& config, double expectedSampleRate,
                                                              std::string* error = nullptr);

}  // namespace kv::nam
