#pragma once

#include "kv/nam/Dsp.h"

#include <memory>
#include <vector>

namespace kv::nam::detail {

/// "Sequential": networks run one after the other, each one's output block the next one's
/// input block. Its prewarm is the sum of theirs, run through the whole chain, so every
/// network settles on what the one before it gives out at rest.
class Sequential final : public Dsp {
public:
    explicit Sequential(std::vector<std::unique_ptr<Dsp>> models);

    std::int64_t prewarmSamples() const noexcept override;
    std::optional<std::int64_t> receptiveField() const noexcept override;

private:
    void allocate(int maxBlockFrames) override;
    void restart() noexcept override;
    void processBlock(float const* const* input, float* const* output, int frames) noexcept override;

    std::vector<std::unique_ptr<Dsp>> models;
    std::vector<float> buffers[2];
    std::vector<float*> pointers[2];
};

/// "SlimmableContainer": several sizes of one capture; it plays the largest (the last).
class SlimmableContainer final : public Dsp, public SlimmableModel {
public:
    SlimmableContainer(std::vector<std::unique_ptr<Dsp>> submodels, std::vector<double> maxValues);

    std::int64_t prewarmSamples() const noexcept override { return playing().prewarmSamples(); }
    std::optional<std::int64_t> receptiveField() const noexcept override { return playing().receptiveField(); }
    int sizeCount() const noexcept override { return static_cast<int>(submodels.size()); }

private:
    Dsp& playing() const noexcept { return *submodels.back(); }
    void allocate(int maxBlockFrames) override;
    void restart() noexcept override;
    void processBlock(float const* const* input, float* const* output, int frames) noexcept override;

    std::vector<std::unique_ptr<Dsp>> submodels;
    std::vector<double> maxValues;
};

}  // namespace kv::nam::detail
