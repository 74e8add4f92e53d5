#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv/nam/Dsp.h"
#include "kv/nam/DspData.h"

namespace kv::nam {

/// Which instructions a model's dense maths use. `automatic`: the widest set the processor
/// and operating system support (AVX-512, else AVX2 with FMA, else SSE2, which every
/// x86-64 processor has); `avx2` stops at AVX2 and `sse2` pins the baseline, so that tests
/// cover the paths other processors take. All give the same output, bit for bit.
enum class Instructions { automatic, sse2, avx2 };

/// The kernel set `instructions` runs on this processor: "avx512", "avx2" or "sse2". Any
/// thread.
std::string_view kernelSetName(Instructions instructions) noexcept;

/// How buildDsp makes a model.
struct BuildOptions {
    /// Whether the model's reset prewarms it; absent: it does not.
    std::optional<bool> prewarmOnReset;
    /// Whether the file's "Tanh" uses the fast formula; absent: as the process-wide switch
    /// says at build time (enableFastTanh).
    std::optional<bool> fastTanh;
    /// The kernels the model (and every network nested in it) runs on.
    Instructions instructions = Instructions::automatic;
};

/// A model, or why none was built.
struct BuildResult {
    std::unique_ptr<Dsp> model;
    std::string error;  ///< empty when a model was built
};

/// Builds the network that `data` describes: "Linear", "LSTM", "WaveNet",
/// "SlimmableContainer" or "Sequential", nested networks included, after checking every
/// version, every size and the exact number of weights. The model still needs a reset
/// before it plays. Any thread; several may build at once. Failures come back as the
/// result's error; only std::bad_alloc escapes.
[[nodiscard]] BuildResult buildDsp(DspData const& data, BuildOptions const& options = {});

}  // namespace kv::nam
