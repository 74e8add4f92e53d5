#pragma once

#include "kv/base/SpscRing.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace kv {

/// Moves heap objects built on the control thread to the audio thread and brings the
/// superseded ones back, so that every allocation and every free happens on the control
/// thread. The audio side only borrows: every object stays in `owned` until it returns.
///
/// Threads: exactly one control thread calls publish, collect and the destructor;
/// exactly one audio thread calls take and giveBack. The destructor runs only after the
/// audio side has stopped using the hand-over.
template <typename T>
class Handover {
public:
    Handover() = default;
    Handover(Handover const&) = delete;
    Handover& operator=(Handover const&) = delete;

    // Control thread.

    /// Queues an object for the audio side; null tells it that there is no object now.
    /// Allocates (the owned list may grow).
    void publish(std::unique_ptr<T> object) {
        collect();
        T* const raw = object.get();
        if (object) owned.push_back(std::move(object));
        if (hasPending) {
            // It never reached the audio side and is superseded by this one.
            freeOwned(pending);
            hasPending = false;
            pending = nullptr;
        }
        if (!forward.tryPush(raw)) {
            pending = raw;
            hasPending = true;
        }
    }

    /// Frees what the audio side gave back and retries a publish that found the ring full.
    void collect() {
        T* object = nullptr;
        while (returned.tryPop(object)) freeOwned(object);
        if (hasPending && forward.tryPush(pending)) {
            hasPending = false;
            pending = nullptr;
        }
    }

    /// Objects published and not yet freed (those in use, queued, pending or on their way back).
    std::size_t ownedCount() const noexcept { return owned.size(); }

    // Audio thread: no allocation, locks or waits.

    /// Adopts the newest published object and returns the current one. `changed` (may be
    /// null) receives whether anything was taken. When `previous` is given and something
    /// was taken, the object current before goes to the caller through it (null if there
    /// was none) and the caller returns it with giveBack once done with it; otherwise that
    /// object is handed back here.
    T* take(bool* changed = nullptr, T** previous = nullptr) noexcept {
        T* const old = current;
        bool took = false;
        T* entry = nullptr;
        while (forward.tryPop(entry)) {
            // An entry superseded within this call was never used: hand it straight back.
            if (took && current != nullptr && current != old) giveBack(current);
            current = entry;
            took = true;
        }
        if (changed != nullptr) *changed = took;
        if (previous != nullptr) *previous = nullptr;
        if (!took) return current;
        if (previous != nullptr)
            *previous = old;
        else if (old != nullptr && old != current)
            giveBack(old);
        return current;
    }

    /// Returns an object that take handed out through `previous`. If the return ring is
    /// full (the control side stopped collecting), the object stays owned and is freed
    /// with the hand-over.
    void giveBack(T* object) noexcept {
        if (object != nullptr) (void)returned.tryPush(object);
    }

    // Neither side running.

    /// Lets both rings choose their threads afresh (see SpscRing::resetRoles): for an
    /// owner whose control thread stands in for a stopped audio thread, before and after.
    void resetRoles() noexcept {
        forward.resetRoles();
        returned.resetRoles();
    }

private:
    void freeOwned(T* object) {
        if (object == nullptr) return;
        auto const found = std::find_if(owned.begin(), owned.end(),
                                        [object](auto const& held) { return held.get() == object; });
        if (found != owned.end()) owned.erase(found);
    }

    // Control side only.
    std::vector<std::unique_ptr<T>> owned;
    T* pending = nullptr;
    // A separate flag, so that a null published while the ring is full is not lost.
    bool hasPending = false;
    detail::SpscRing<T*> forward{4};
    detail::SpscRing<T*> returned{32};
    // Audio side only.
    T* current = nullptr;
};

}  // namespace kv
