/*
 * Implements the two models that hold other networks. Sequential passes each block through its
 * networks in order, alternating between two scratch buffers, while SlimmableContainer forwards
 * everything to its last and largest network. Both check their contents in the constructor, so the
 * processing code can rely on a list that is not empty and on matching channel counts. allocate
 * has to run before processBlock, because it resets the networks and sizes the scratch space.
 */
#include "Containers.h"

#include "Fields.h"

#include <algorithm>

namespace kv::nam::detail {

namespace {
// Runs while the base class is being initialised, before the constructor body, so the empty check
// has to be here: front() on an empty vector is undefined. The base also comes before the member
// that moves the list away.
int inputsOf(std::vector<std::unique_ptr<Dsp>> const& models) {
    if (models.empty()) fail("a container holds no networks");
    return models.front()->inputChannels();
}

int outputsOf(std::vector<std::unique_ptr<Dsp>> const& models) {
    if (models.empty()) fail("a container holds no networks");
    return models.back()->outputChannels();
}
}  // namespace

Sequential::Sequential(std::vector<std::unique_ptr<Dsp>> models_)
    : Dsp(inputsOf(models_), outputsOf(models_)), models(std::move(models_)) {
    for (std::size_t i = 1; i < models.size(); ++i)
        if (models[i]->inputChannels() != models[i - 1]->outputChannels())
            fail("a Sequential's networks do not chain: one's outputs differ from the next one's inputs");
}

std::int64_t Sequential::prewarmSamples() const noexcept {
    std::int64_t total = 0;
    for (auto const& model : models) total += model->prewarmSamples();
    return total;
}

std::optional<std::int64_t> Sequential::receptiveField() const noexcept {
    std::int64_t total = 1;
    for (auto const& model : models) {
        auto const field = model->receptiveField();
        if (!field) return std::nullopt;
        // Each network adds only the samples it looks back beyond the current one: fields of 5 and
        // 3 give 1 + 4 + 2 = 7. One unknown field makes the whole unknown.
        total += *field - 1;
    }
    return total;
}

void Sequential::allocate(int frames) {
    int widest = 1;
    for (auto& model : models) {
        model->reset(sampleRate(), frames);
        widest = std::max({widest, model->inputChannels(), model->outputChannels()});
    }
    for (int b = 0; b < 2; ++b) {
        buffers[b].assign(static_cast<std::size_t>(widest) * static_cast<std::size_t>(frames), 0.0f);
        pointers[b].assign(static_cast<std::size_t>(widest), nullptr);
        // Channel c starts c * frames floats into its buffer. The pointers are set after the
        // assign above, which may move the storage.
        for (std::size_t c = 0; c < pointers[b].size(); ++c)
            pointers[b][c] = buffers[b].data() + c * static_cast<std::size_t>(frames);
    }
}

void Sequential::restart() noexcept {
    for (auto& model : models) model->reset(sampleRate(), maxBlockFrames());
}

void Sequential::processBlock(float const* const* input, float* const* output, int frames) noexcept {
    float const* const* from = input;
    for (std::size_t i = 0; i < models.size(); ++i) {
        bool const last = i + 1 == models.size();
        // A network never reads and writes the same scratch buffer. With three networks the path
        // is input, buffer 0, buffer 1, output; a single network goes straight from input to
        // output.
        float* const* to = last ? output : pointers[i % 2].data();
        models[i]->process(from, to, frames);
        from = to;
    }
}

SlimmableContainer::SlimmableContainer(std::vector<std::unique_ptr<Dsp>> submodels_, std::vector<double> maxValues_)
    : Dsp(1, 1), submodels(std::move(submodels_)), maxValues(std::move(maxValues_)) {
    if (submodels.empty() || maxValues.size() != submodels.size()) fail("a container holds no networks");
    for (std::size_t i = 1; i < maxValues.size(); ++i)
        if (!(maxValues[i] > maxValues[i - 1])) fail("a container's sizes are not in ascending order");
    if (!(maxValues.back() >= 1.0)) fail("a container's largest size is below 1");
    for (auto const& submodel : submodels)
        if (submodel->inputChannels() != 1 || submodel->outputChannels() != 1)
            fail("a container holds a network that is not mono");
}

// Only the network that plays is reset and sized; the smaller ones stay as they were built.
void SlimmableContainer::allocate(int frames) { playing().reset(sampleRate(), frames); }

void SlimmableContainer::restart() noexcept { playing().reset(sampleRate(), maxBlockFrames()); }

void SlimmableContainer::processBlock(float const* const* input, float* const* output, int frames) noexcept {
    playing().process(input, output, frames);
}

}  // namespace kv::nam::detail
