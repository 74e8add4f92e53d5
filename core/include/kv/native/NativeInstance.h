#pragma once

#include "kv/module/ModuleInstance.h"
#include "kv/native/Definition.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kv::native {

/// The module instance of a module from a pack's native library: one instance made by
/// the library's `create`, real parameters built from the module's specs, and the
/// framework's operations forwarded to the library's callbacks. It holds the shared
/// Definition, and with it the library, for its whole life.
///
/// Threads as every ModuleInstance: construction, prepare, state and destruction on the
/// control thread; processModule and resetModule on the audio thread, where nothing is
/// allocated (every array is sized by the constructor and prepareModule). Parameter
/// values are read with plain loads of what the control side set.
///
/// An instance whose `create` gave nothing stays usable: it outputs silence and reports
/// no latency, tail, readings or state.
class NativeInstance final : public ModuleInstance {
public:
    /// Calls the module's `create` once.
    explicit NativeInstance(std::shared_ptr<Definition const> definition);
    /// Calls `destroy` (when `create` gave an instance) while the parameters and the
    /// library are still alive.
    ~NativeInstance() override;

    /// Whether `create` gave an instance.
    bool hasInstance() const noexcept { return handle != nullptr; }

    std::uint64_t latencySamples() const noexcept override;
    /// The module's tail when it is above 0 and below 600 s, else 0 (also for NaN).
    double tailSeconds() const noexcept override;
    /// Fills the readings when `out` holds at least the reading size; else leaves it as is.
    void read(std::span<float> out) const noexcept override;
    /// The module's state, or nothing when it has none, reports 0 bytes or more than
    /// 16 MiB, or fills less than it reported.
    std::vector<std::byte> saveState() override;
    /// Whether the module took the state; states above 16 MiB are refused unread.
    bool loadState(std::span<std::byte const> state) override;

    /// The most state bytes passed either way.
    static constexpr std::size_t maxStateBytes = 16u * 1024u * 1024u;
    /// Tails of this length or more are taken for a broken report.
    static constexpr double tailLimitSeconds = 600.0;

protected:
    void prepareModule(ProcessSpec const& spec) override;
    void processModule(ProcessContext& context) noexcept override;
    void resetModule() noexcept override;

private:
    std::shared_ptr<Definition const> definition;
    void* handle = nullptr;
    std::vector<std::unique_ptr<Param>> ownParams;  ///< the module's own, in kv_param order
    std::vector<float> values;
    std::vector<std::uint32_t> presses;
    std::vector<float const*> inputPointers;
    std::vector<float*> outputPointers;
};

}  // namespace kv::native
