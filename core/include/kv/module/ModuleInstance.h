#pragma once

#include "kv/assets/Asset.h"
#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/ProcessSpec.h"
#include "kv/module/DryPath.h"
#include "kv/module/HeldAudio.h"
#include "kv/module/LinearRamp.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ParamList.h"
#include "kv/module/ProcessContext.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kv {

/// The base of every running module (built-in modules through ModuleInstanceOf, the
/// placeholder for a missing module, native modules). It does what is the same for all
/// modules, so that a module only renders its own (wet) sound:
/// - owns the parameter list and adds the framework parameters "bypass" (always) and
///   "mix" (when the info asks for a mix control);
/// - retargets every parameter's ramp to its newest value at the start of each block;
/// - bypasses with a 10 ms crossfade to the input delayed by the module's own latency,
///   so switching bypass never shifts the signal in time;
/// - blends wet and dry by "mix";
/// - for tails-on-bypass modules keeps feeding silence after bypass until the tail has
///   rung out (at most 60 s), over the dry signal;
/// - times its own processing for telemetry when asked.
///
/// Threads:
/// - control thread, while the instance is not running on the audio thread: the
///   constructor, setModuleParams, setInfo, prepare, reset and the asset, state and
///   held-audio operations;
/// - audio thread: process (and everything under it). The ramps, the fade, the dry path,
///   the tail buffers and the bypass state belong to it once the instance is prepared;
/// - any thread: parameter writes (Param::setValue), and the timing counters through
///   setTiming / takeElapsedNanoseconds / takeFramesProcessed.
/// Created on and destroyed on the control thread, after the audio thread let go of it.
class ModuleInstance {
public:
    /// A copy of the description, and the shared storage its texts and arrays view
    /// (empty for built-in modules, whose storage is static).
    explicit ModuleInstance(ModuleInfo const& info, std::shared_ptr<void const> holder = {});
    ModuleInstance(ModuleInstance const&) = delete;
    ModuleInstance& operator=(ModuleInstance const&) = delete;

    // Virtual operations, in their fixed slot order.
    virtual ~ModuleInstance();
    /// The delay the module adds to its output, in samples; read once prepared.
    virtual std::uint64_t latencySamples() const = 0;
    /// Seconds the module keeps sounding after its input stops: 0 or more.
    virtual double tailSeconds() const = 0;
    /// Control thread, while process may run: fills the readings (when `out` holds at
    /// least the reading size). The base writes nothing.
    virtual void read(std::span<float> out) const;
    virtual std::vector<std::byte> saveState();
    virtual bool loadState(std::span<std::byte const> state);
    virtual bool requestHeldAudio();
    virtual std::optional<HeldAudio> takeHeldAudio();
    /// Control thread: the asset of a slot (null empties it); slots the module lacks are
    /// ignored. The asset pipeline and its 40 ms rebuild throttle live in ModuleInstanceOf.
    virtual void setAsset(std::uint64_t slot, std::shared_ptr<Asset const> asset);
    virtual void refreshAssets();
    virtual void collectAssets();
    virtual void finishAssets();
    virtual std::uint64_t assetBuilds() const;
    /// The audio side's pick-up, run on the control thread while no audio thread can
    /// reach this instance (before an offline render).
    virtual void takeAssetsNow();

protected:
    /// Control thread: sizes and clears the module for the spec.
    virtual void prepareModule(ProcessSpec const& spec) = 0;
    /// Audio thread: renders one block from the context's input into its output.
    virtual void processModule(ProcessContext& context) noexcept = 0;
    /// Clears the module's running state. Runs on the audio thread when a module comes
    /// back from full bypass, so it must not allocate, free, lock or wait.
    virtual void resetModule() noexcept = 0;
    /// Audio thread: adopts what the control thread handed over (loaded assets, loop
    /// memory) without processing. Called on the blocks where the module is bypassed and
    /// silent, so that hand-overs keep flowing and superseded objects go back for freeing;
    /// processModule adopts them itself. The base has nothing to adopt.
    virtual void adoptAssets() noexcept;

public:
    // Control thread.

    /// Takes over the module's own parameters and appends "bypass" and, when the info
    /// asks for a mix control, "mix". Called once, by the derived constructor.
    void setModuleParams(ParamList list);

    /// Replaces the description and what keeps its texts alive (a gear voice dresses a
    /// new instance this way, before it is prepared). The mix control must not change:
    /// the parameter list was built for it.
    void setInfo(ModuleInfo const& newInfo, std::shared_ptr<void const> newHolder);

    /// Prepares for a rate, block size and channel counts: ramp lengths, the 10 ms fade,
    /// the module's own preparation, the latency, the dry path and the tail buffers.
    /// Throws std::bad_alloc when memory runs out; the instance must then be prepared
    /// again before use.
    void prepare(ProcessSpec const& spec);

    /// Clears all running state: ramps at their values, the module's state, the dry path
    /// and the tail input, the fade at the bypass state. Keeps a tail that is ringing.
    /// While no other thread processes the instance.
    void reset() noexcept;

    // Audio thread: no allocation, locks or waits.

    /// One block; with timing on, adds the time taken and the frames to the counters.
    void process(ProcessContext& context) noexcept;
    /// One block without timing.
    void processUntimed(ProcessContext& context) noexcept;

    // Any thread.

    ModuleInfo const& info() const noexcept { return moduleInfo; }
    std::shared_ptr<void const> const& holder() const noexcept { return infoHolder; }
    /// The module's parameters in declaration order, then "bypass", then "mix" if used.
    ParamList const& params() const noexcept { return paramList; }
    Param& bypassParam() noexcept { return bypass; }
    Param const& bypassParam() const noexcept { return bypass; }
    /// Present in every instance; listed and applied only with a mix control.
    Param& mixParam() noexcept { return mix; }
    Param const& mixParam() const noexcept { return mix; }
    /// The latency cached by the last prepare, in samples.
    std::uint64_t latency() const noexcept { return cachedLatency; }

    /// Switching timing on zeroes both counters first; the audio thread only adds to them.
    void setTiming(bool on) noexcept;
    bool isTiming() const noexcept { return timing.load(std::memory_order_relaxed); }
    /// The counters since they were last taken; each is exchanged with 0.
    std::uint64_t takeElapsedNanoseconds() noexcept { return elapsedNanoseconds.exchange(0); }
    std::uint64_t takeFramesProcessed() noexcept { return framesProcessed.exchange(0); }

private:
    void processWithTail(ProcessContext& context) noexcept;
    void blend(AudioBlock out, ConstAudioBlock dry) noexcept;
    void writeDry(AudioBlock out, ConstAudioBlock dry) const noexcept;
    std::uint64_t dryChannelFor(std::uint64_t channel, std::uint64_t dryChannels) const noexcept;
    void processFed(ProcessContext& context, ConstAudioBlock input) noexcept;
    /// The wet gain the bypass value asks for: 0 when bypassed, else 1.
    float bypassState() const noexcept { return bypass.get() >= 0.5f ? 0.0f : 1.0f; }
    bool fullyBypassed() const noexcept { return !bypassFade.running() && bypassFade.target == 0.0f; }

    ModuleInfo moduleInfo;
    std::shared_ptr<void const> infoHolder;
    ParamList paramList;
    BoolParam bypass;
    FloatParam mix;
    LinearRamp bypassFade;  ///< wet gain: 1 = module heard, 0 = bypassed
    DryPath dryPath;
    std::uint64_t cachedLatency = 0;
    bool active = true;     ///< false once fully bypassed (and any tail is over)
    AudioBuffer tailInput;  ///< what a tail module hears while bypass fades and it rings
    std::vector<float> tailGains;
    double sampleRate = 48000.0;
    std::uint64_t tailRemaining = 0;
    std::atomic<bool> timing{false};
    std::atomic<std::uint64_t> elapsedNanoseconds{0};
    std::atomic<std::uint64_t> framesProcessed{0};
};

}  // namespace kv
