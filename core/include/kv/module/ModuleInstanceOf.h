#pragma once

#include "kv/assets/Asset.h"
#include "kv/base/Handover.h"
#include "kv/base/ProcessSpec.h"
#include "kv/module/AssetContext.h"
#include "kv/module/AssetHandoff.h"
#include "kv/module/HeldAudio.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/ModuleInstance.h"
#include "kv/module/ParamList.h"
#include "kv/module/ProcessContext.h"
#include "kv/rt/Clock.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace kv {

// The module contract: what a module class T provides for ModuleInstanceOf<T>.
//
// A module is a plain class (in kv::modules for the built-in ones) that knows nothing of
// the framework's virtual interface:
//
//   class Tilt {
//   public:
//       static ModuleInfo const info;                  // the type's constant description
//       struct Params {                                // an aggregate: default member
//           FloatParam tilt{{.id = "tilt", ...}};      //   initialisers, no constructor;
//           BoolParam bright{{.id = "bright", ...}};   //   declaration order = parameter order
//       };
//       Params params;                                 // the first member
//       void prepare(ProcessSpec const& spec);         // control thread; may allocate
//       void process(ProcessContext& context) noexcept;
//       void reset() noexcept;
//   };
//
// Always:
// - `static info`, `Params`, a default constructor, and `params` as the first member.
// - `prepare(ProcessSpec const&)`: control thread, before the instance runs; sizes and
//   clears everything for the rate, maximum block and channel counts. It may allocate.
// - `process(ProcessContext&) noexcept`: audio thread; renders the block's output from
//   its input (they may be the same channels). Never allocates, frees, locks, waits,
//   logs or throws. It steps the ramps of the parameters it smooths (the instance
//   retargets them at each block start) or reads their plain values.
// - `reset() noexcept`: clears running state (delay lines, envelopes, fades) and keeps
//   parameters and preparation. It is called on the control thread through the
//   instance's reset AND ON THE AUDIO THREAD when the module comes back from full
//   bypass, so it must be real-time safe like process: no allocation, freeing, locks or
//   waits; it only clears what prepare sized.
// Where needed:
// - `latencySamples() const` (unsigned 64-bit): the delay the current setup adds; asked
//   after each prepare.
// - `tailSeconds() const noexcept` (double, 0 or more; cut to 60): how long it rings on.
//   A tails-on-bypass module is asked on the audio thread at every block, so it only
//   computes from the parameters: no allocation, locks or waits.
// - `read(std::span<float>) const`: control thread while process may run; writes the
//   readings in `info.readingSpecs` order; only copies floats the audio thread stores
//   whole, and takes accumulating values with one atomic exchange.
// - `requestHeldAudio()` -> bool and `takeHeldAudio()` -> std::optional<HeldAudio>:
//   control thread; hand out a copy of held audio that the audio thread fills.
// - Asset slots (when `info.slots` is not empty): a `Loaded` type; a static
//   `load(AssetContext<Params> const&)` -> std::unique_ptr<Loaded>, run on the control
//   thread (null for an empty slot or an asset it cannot use; it keeps no pointer into
//   the context); and `use(std::uint64_t slot, Loaded*) noexcept` on the audio thread,
//   which may keep using the object it used before until the next `use` for that slot,
//   but never an older one. The slot count must be known at compile time: declare the
//   slots as a sized static array `slots` (or make `info` constexpr).
// - Loop memory: a `Memory` type; static `memoryWanted(Params const&, ProcessSpec
//   const&)` -> frames; static `makeMemory(frames, ProcessSpec const&)` ->
//   std::unique_ptr<Memory> (control thread); `useMemory(Memory*) noexcept` (audio
//   thread; the memory given before is not touched after the call).
// Registration: a built-in module's source file writes KV_REGISTER_BUILT_IN(T) once at
// namespace scope (kv/module/BuiltInModules.h). Registration order is link order, the
// sorted paths of the engine's sources: name and place module sources so that they sort
// in the built-in table's order (a test pins it).

namespace detail {

template <typename T>
concept ModuleHasSlots = requires {
    typename T::Loaded;
};
template <typename T>
concept ModuleHasLoopMemory = requires {
    typename T::Memory;
};
template <typename T>
concept ModuleHasLatency = requires(T const& t) {
    { t.latencySamples() } -> std::convertible_to<std::uint64_t>;
};
template <typename T>
concept ModuleHasTail = requires(T const& t) {
    { t.tailSeconds() } -> std::convertible_to<double>;
};
template <typename T>
concept ModuleHasReadings = requires(T const& t, std::span<float> out) {
    t.read(out);
};
template <typename T>
concept ModuleHoldsAudio = requires(T& t) {
    { t.requestHeldAudio() } -> std::same_as<bool>;
    { t.takeHeldAudio() } -> std::same_as<std::optional<HeldAudio>>;
};
template <typename T>
concept ModuleSlotsAreSizedArray = std::is_array_v<std::remove_cvref_t<decltype(T::slots)>> &&
    (std::extent_v<std::remove_cvref_t<decltype(T::slots)>> > 0);
template <typename T>
concept ModuleInfoIsConstexpr = requires {
    typename std::integral_constant<std::size_t, T::info.slots.size()>;
};

/// The number of asset slots of T, known at compile time.
template <typename T>
consteval std::size_t moduleSlotCount() {
    if constexpr (!ModuleHasSlots<T>)
        return 0;
    else if constexpr (ModuleSlotsAreSizedArray<T>)
        return std::extent_v<std::remove_cvref_t<decltype(T::slots)>>;
    else if constexpr (ModuleInfoIsConstexpr<T>)
        return T::info.slots.size();
    else
        return 0;
}

/// What an instance holds for asset slots; nothing for modules without them.
template <typename T, bool = ModuleHasSlots<T>>
struct ModuleSlots {};
template <typename T>
struct ModuleSlots<T, true> {
    static constexpr std::size_t count = moduleSlotCount<T>();
    static_assert(count > 0,
                  "a module with a Loaded type declares its asset slots as a sized static array "
                  "`slots` (or a constexpr `info`), so that the slot count is known at compile time");
    std::array<std::shared_ptr<Asset const>, count> assets{};
    AssetHandoff<typename T::Loaded, count> handoff;
};

/// What an instance holds for loop memory; nothing for modules without it.
template <typename T, bool = ModuleHasLoopMemory<T>>
struct ModuleMemory {};
template <typename T>
struct ModuleMemory<T, true> {
    Handover<typename T::Memory> memory;
    std::uint64_t memoryFrames = 0;  ///< frames of the last memory published
    bool resizePending = false;      ///< a size change waits for the throttle
    bool resizedOnce = false;        ///< lastResize holds a time
    std::int64_t lastResize = 0;     ///< steady-clock nanoseconds of the last throttled resize
};

}  // namespace detail

/// Adapts a module class T (see the contract above) to ModuleInstance: owns one T,
/// gives the base T's description and parameters, forwards every operation to T, keeps
/// the last process spec and runs the asset pipeline:
/// - control thread: `setAsset` stores a slot's asset and, once prepared, builds at once
///   (`T::load`) and offers the result to the hand-off; `refreshAssets` (after a
///   shapes-assets parameter changed) rebuilds every filled slot at most once per 40 ms,
///   a rebuild inside the 40 ms waiting for the next `collectAssets` (each engine tick)
///   or `finishAssets`; loop memory follows a changed wanted size under the same
///   throttle; `collectAssets` frees what the audio side returned;
/// - audio thread: `processModule` picks up every offered object (`T::use`) and any new
///   loop memory (`T::useMemory`) just before `T::process`; while the module is
///   bypassed and silent, `adoptAssets` picks them up all the same, so that superseded
///   objects keep going back for freeing. A prepare drops offers not yet picked up: the
///   first block after it adopts objects built for the new spec.
/// Threads as in ModuleInstance; `prepared`, `rebuildPending`, `lastBuild`, `builds`,
/// `spec` and the assets belong to the control thread alone.
template <typename T>
class ModuleInstanceOf final : public ModuleInstance {
    using Params = typename T::Params;
    static_assert(std::is_aggregate_v<Params>,
                  "a module's Params is an aggregate: default member "
                  "initialisers and no user-declared constructor");
    static_assert(noexcept(std::declval<T&>().process(std::declval<ProcessContext&>())),
                  "a module's process is noexcept: it runs on the audio thread");
    static_assert(noexcept(std::declval<T&>().reset()),
                  "a module's reset is noexcept: it also runs on the audio thread, after bypass");

public:
    /// The steady clock of the rebuild throttle, in nanoseconds.
    using Clock = std::int64_t (*)() noexcept;
    static constexpr std::int64_t rebuildPeriodNanoseconds = 40'000'000;
    static constexpr std::size_t slotCount = detail::moduleSlotCount<T>();

    ModuleInstanceOf() : ModuleInstance(T::info) {
        if constexpr (detail::ModuleHasSlots<T>) {
            static_assert(
                noexcept(std::declval<T&>().use(std::uint64_t{}, std::declval<typename T::Loaded*>())),
                "a module's use is noexcept: it runs on the audio thread");
        }
        if constexpr (detail::ModuleHasLoopMemory<T>) {
            static_assert(noexcept(std::declval<T&>().useMemory(std::declval<typename T::Memory*>())),
                          "a module's useMemory is noexcept: it runs on the audio thread");
        }
        if constexpr (detail::ModuleHasTail<T>) {
            static_assert(noexcept(std::declval<T const&>().tailSeconds()),
                          "a module's tailSeconds is noexcept: the audio thread asks it at every block");
        }
        setModuleParams(ParamList(object.params));
    }
    /// Destroys the hand-off (and every loaded object it holds) or the memory hand-over
    /// first, then the assets, then the module, then the base. Control thread, after the
    /// audio thread let go of the instance.
    ~ModuleInstanceOf() override = default;

    std::uint64_t latencySamples() const override {
        if constexpr (detail::ModuleHasLatency<T>)
            return object.latencySamples();
        else
            return 0;
    }

    double tailSeconds() const override {
        if constexpr (detail::ModuleHasTail<T>)
            return object.tailSeconds();
        else
            return 0.0;
    }

    void read(std::span<float> out) const override {
        if (out.size() < readingSize(T::info)) return;
        if constexpr (detail::ModuleHasReadings<T>) object.read(out);
    }

    bool requestHeldAudio() override {
        if constexpr (detail::ModuleHoldsAudio<T>)
            return object.requestHeldAudio();
        else
            return false;
    }

    std::optional<HeldAudio> takeHeldAudio() override {
        if constexpr (detail::ModuleHoldsAudio<T>)
            return object.takeHeldAudio();
        else
            return std::nullopt;
    }

    void setAsset(std::uint64_t slot, std::shared_ptr<Asset const> asset) override {
        if constexpr (detail::ModuleHasSlots<T>) {
            if (slot >= slotCount) return;
            slots.assets[slot] = std::move(asset);
            // Also for an emptied slot, so that the audio side learns it has no object.
            if (prepared) build(slot);
        }
    }

    void refreshAssets() override {
        if constexpr (detail::ModuleHasSlots<T>) {
            rebuildPending = true;
            if (rebuildDue()) reshape();
        }
        if constexpr (detail::ModuleHasLoopMemory<T>) {
            if (prepared) {
                loop.resizePending = true;
                if (resizeDue()) resizeMemory();
            }
        }
    }

    void collectAssets() override {
        if constexpr (detail::ModuleHasSlots<T>) {
            if (rebuildPending && rebuildDue()) reshape();
            slots.handoff.collect();
        }
        if constexpr (detail::ModuleHasLoopMemory<T>) {
            if (loop.resizePending && resizeDue()) resizeMemory();
            loop.memory.collect();
        }
    }

    void finishAssets() override {
        if constexpr (detail::ModuleHasSlots<T>) {
            if (rebuildPending) reshape();
        }
        if constexpr (detail::ModuleHasLoopMemory<T>) {
            if (loop.resizePending) resizeMemory();
        }
    }

    std::uint64_t assetBuilds() const override { return builds; }

    void takeAssetsNow() override {
        standInForTheAudioSide([this] { pickUpAssets(); });
    }

    // Control thread; for tests and tools.

    /// Replaces the throttle's clock (a test steps time by hand).
    void setClock(Clock now) noexcept { clock = now; }
    T& moduleObject() noexcept { return object; }
    T const& moduleObject() const noexcept { return object; }
    ProcessSpec const& preparedSpec() const noexcept { return spec; }
    bool isPrepared() const noexcept { return prepared; }
    bool isRebuildPending() const noexcept { return rebuildPending; }

protected:
    void prepareModule(ProcessSpec const& newSpec) override {
        spec = newSpec;
        object.prepare(spec);
        prepared = true;
        if constexpr (detail::ModuleHasSlots<T>) {
            rebuildPending = false;
            // Offers still queued were built for the old spec; played after this prepare,
            // an object sized for the old block or channel count would be read past its
            // end. Drop them, so that the first block adopts the fresh builds. The audio
            // side cannot run now, so its view of the slots may be read here.
            standInForTheAudioSide([this] { slots.handoff.dropQueued(); });
            for (std::uint64_t slot = 0; slot < slotCount; ++slot) {
                if (slots.assets[slot])
                    build(slot);
                else if (slots.handoff.current(slot) != nullptr)
                    slots.handoff.offer(slot, nullptr);  // a dropped emptying must still arrive
            }
        }
        if constexpr (detail::ModuleHasLoopMemory<T>) {
            loop.resizePending = false;
            publishMemory(T::memoryWanted(object.params, spec));
        }
    }

    void processModule(ProcessContext& context) noexcept override {
        pickUpAssets();
        object.process(context);
    }

    void resetModule() noexcept override { object.reset(); }

    void adoptAssets() noexcept override { pickUpAssets(); }

private:
    void pickUpAssets() noexcept {
        if constexpr (detail::ModuleHasSlots<T>) {
            slots.handoff.pickUp([this](std::uint64_t slot, typename T::Loaded* loaded) noexcept {
                object.use(slot, loaded);
            });
        }
        if constexpr (detail::ModuleHasLoopMemory<T>) {
            // The superseded memory goes back for freeing only once useMemory has
            // returned: the module may still touch it during that call (to finish a copy
            // of held audio), and the control thread frees whatever comes back at once.
            bool changed = false;
            typename T::Memory* superseded = nullptr;
            typename T::Memory* const newest = loop.memory.take(&changed, &superseded);
            if (!changed) return;
            object.useMemory(newest);
            if (superseded != newest) loop.memory.giveBack(superseded);
        }
    }

    /// Runs `step` on the control thread in the audio side's place (only while the audio
    /// side cannot run): the rings' debug role checks forget their threads before and
    /// after, so that the audio thread that plays next, or one started later, takes them.
    template <typename Step>
    void standInForTheAudioSide(Step&& step) {
        forgetAudioThreads();
        step();
        forgetAudioThreads();
    }

    void forgetAudioThreads() noexcept {
        if constexpr (detail::ModuleHasSlots<T>) slots.handoff.resetRoles();
        if constexpr (detail::ModuleHasLoopMemory<T>) loop.memory.resetRoles();
    }

    bool rebuildDue() const noexcept { return clock() - lastBuild >= rebuildPeriodNanoseconds; }

    /// The slow part (building a model, rendering a cab, preparing a convolver) happens
    /// here, on the calling control thread.
    void build(std::uint64_t slot) {
        ++builds;
        AssetContext<Params> const context{slot, slots.assets[slot].get(), &spec, &object.params};
        slots.handoff.offer(slot, T::load(context));
    }

    void buildFilledSlots() {
        for (std::uint64_t slot = 0; slot < slotCount; ++slot)
            if (slots.assets[slot]) build(slot);
    }

    /// The throttled rebuild of every filled slot.
    void reshape() {
        rebuildPending = false;
        if (prepared) buildFilledSlots();
        lastBuild = clock();
    }

    bool resizeDue() const noexcept {
        if constexpr (detail::ModuleHasLoopMemory<T>)
            return !loop.resizedOnce || clock() - loop.lastResize >= rebuildPeriodNanoseconds;
        else
            return false;
    }

    /// Loop memory follows the wanted size under the same 40 ms throttle as asset
    /// rebuilds: each resize allocates seconds of audio, and a swept knob changes the
    /// wanted size on every tick. The throttle starts only when memory was really resized.
    void resizeMemory() {
        if constexpr (detail::ModuleHasLoopMemory<T>) {
            loop.resizePending = false;
            if (!prepared) return;
            std::uint64_t const wanted = T::memoryWanted(object.params, spec);
            if (wanted == loop.memoryFrames) return;
            publishMemory(wanted);
            loop.resizedOnce = true;
            loop.lastResize = clock();
        }
    }

    void publishMemory(std::uint64_t frames) {
        loop.memoryFrames = frames;
        loop.memory.publish(T::makeMemory(frames, spec));
    }

    T object;          ///< the module itself
    ProcessSpec spec;  ///< 48000 Hz, 512 frames, 2 in, 2 out until the first prepare
    bool prepared = false;
    bool rebuildPending = false;
    std::int64_t lastBuild = 0;  ///< steady-clock nanoseconds at the end of the last throttled rebuild
    std::uint64_t builds = 0;    ///< calls of T::load
    Clock clock = &rt::nowNanoseconds;
    [[no_unique_address]] detail::ModuleSlots<T> slots;
    [[no_unique_address]] detail::ModuleMemory<T> loop;
};

}  // namespace kv
