#pragma once

#include "kv/base/SpscRing.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kv::detail {

/// Carries objects built on the control thread (a loaded capture, a prepared convolver,
/// an instrument) to the audio side for N numbered slots, and brings superseded ones
/// back so that the control thread frees them. Every object is owned by the control side
/// (`owned`) from the moment it is offered until it is freed there; the audio side only
/// borrows it.
///
/// Per slot the audio side keeps two objects: the one in use (`current`) and the one
/// before it (`previous`), which the slot's user may still be fading out from. When a
/// newer entry arrives, the object before `previous` goes back through the return ring.
/// An object therefore comes back only after two newer entries for its slot were
/// applied, and is freed only after it came back: the audio side never sees a freed one.
///
/// Threads: exactly one control thread calls offer, collect, dropQueued, the observers and the
/// destructor; exactly one audio-side caller calls pickUp (the audio thread, or the
/// control thread while the audio thread cannot reach the hand-off). The two sides may
/// run at once; they meet only in the two rings (release store of an index after the
/// element, acquire load before reading it: see SpscRing). Holds 64-byte aligned rings,
/// so an object holding a hand-off is itself over-aligned.
template <typename L, std::size_t N>
class AssetHandoff {
    static_assert(N >= 1, "a hand-off has at least one slot");

public:
    static constexpr std::uint64_t ringCapacity = 64;

    struct Entry {
        std::uint64_t slot = 0;
        L* object = nullptr;  ///< null tells the audio side that the slot has no object
    };

    /// Builds both rings (the only allocation the audio side's path ever depends on).
    AssetHandoff() = default;
    AssetHandoff(AssetHandoff const&) = delete;
    AssetHandoff& operator=(AssetHandoff const&) = delete;

    /// Frees what is still pending, then every owned object from the last to the first
    /// (including the audio side's last current and previous), then the rings. Only once
    /// the audio side no longer uses the hand-off.
    ~AssetHandoff() {
        pending.clear();
        while (!owned.empty()) owned.pop_back();
    }

    // Control thread.

    /// Takes ownership of `object` (may be empty) and queues it for `slot`. Offers that
    /// find room in the forward ring all reach the audio side, in order. When the ring is
    /// full the offer waits in `pending` (retried by every later offer and collect), where
    /// each slot keeps only its newest offer: an older one waiting there never reached the
    /// audio side and is freed at once. So an audio side that stops picking up (a
    /// bypassed module, stopped audio) holds at most the ring's entries plus one per slot
    /// alive, however many offers follow. Allocates.
    void offer(std::uint64_t slot, std::unique_ptr<L> object) {
        Entry const entry{slot, object.get()};
        // Owned before it is queued: should queueing run out of memory, the object is
        // merely kept, never queued while the caller's pointer frees it.
        if (object) owned.push_back(std::move(object));
        drainPending();
        auto const superseded =
            std::find_if(pending.begin(), pending.end(), [slot](Entry const& e) { return e.slot == slot; });
        if (superseded != pending.end()) {
            L* const dropped = superseded->object;
            pending.erase(superseded);
            release(dropped);
        }
        pending.push_back(entry);
        drainPending();
    }

    /// Frees every offer the audio side has not yet applied (those in the forward ring
    /// and in `pending`); what a slot uses now and before stays. For a re-prepare, whose
    /// fresh builds must be the first objects the audio side sees afterwards. Only while
    /// the audio side cannot run pickUp (the caller stands in for it).
    void dropQueued() {
        Entry entry;
        while (forward.tryPop(entry)) release(entry.object);
        for (Entry const& waiting : pending) release(waiting.object);
        pending.clear();
    }

    /// Frees what the audio side gave back and retries queued offers. Allocation-free
    /// apart from the frees.
    void collect() {
        L* returnedObject = nullptr;
        while (returned.tryPop(returnedObject)) release(returnedObject);
        drainPending();
    }

    /// Objects offered and not yet freed.
    std::size_t ownedCount() const noexcept { return owned.size(); }
    /// Offers still waiting for room in the forward ring.
    std::size_t pendingCount() const noexcept { return pending.size(); }

    // Audio side: no allocation, freeing, locking or system calls.

    /// Applies every queued entry in order and calls callback(slot, object) for each
    /// (object may be null). Entries for a slot of N or more are ignored; their objects
    /// are freed with the hand-off. If the return ring is full, a superseded object stays
    /// owned until the hand-off is destroyed rather than being freed early.
    template <typename Callback>
    void pickUp(Callback&& callback) noexcept {
        Entry entry;
        while (forward.tryPop(entry)) {
            if (entry.slot >= N) continue;
            Slot& slot = slots[entry.slot];
            L* const old = slot.previous;
            slot.previous = slot.current;
            slot.current = entry.object;
            callback(entry.slot, entry.object);
            if (old != nullptr) (void)returned.tryPush(old);
        }
    }

    // Neither side running.

    /// Lets both rings choose their threads afresh (see SpscRing::resetRoles): for a
    /// control thread that stands in for the audio side, before and after, so that the
    /// audio side may then run on a thread of its own.
    void resetRoles() noexcept {
        forward.resetRoles();
        returned.resetRoles();
    }

    /// The object a slot uses now (audio side, or the control thread standing in for it).
    L* current(std::uint64_t slot) const noexcept { return slot < N ? slots[slot].current : nullptr; }
    /// The object it used before, still alive for a fade (audio side).
    L* previous(std::uint64_t slot) const noexcept { return slot < N ? slots[slot].previous : nullptr; }

private:
    struct Slot {
        L* current = nullptr;
        L* previous = nullptr;
    };

    /// Frees an owned object (nothing for null or an object not owned).
    void release(L* object) {
        if (object == nullptr) return;
        auto const found = std::find_if(owned.begin(), owned.end(),
                                        [object](auto const& held) { return held.get() == object; });
        if (found != owned.end()) owned.erase(found);
    }

    void drainPending() {
        std::size_t written = 0;
        while (written < pending.size() && forward.tryPush(pending[written])) ++written;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(written));
    }

    SpscRing<Entry> forward{ringCapacity};  ///< control → audio
    SpscRing<L*> returned{ringCapacity};    ///< audio → control
    std::vector<std::unique_ptr<L>> owned;  ///< control side: every object offered, not yet freed
    std::vector<Entry> pending;  ///< control side: offers waiting for the ring, at most one per slot
    std::array<Slot, N> slots{};            ///< audio side
};

}  // namespace kv::detail
