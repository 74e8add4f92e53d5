#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "kv/base/SpscRing.h"

namespace kv::detail {

/// The objects a control thread lends to an audio thread, and the ring through which the
/// audio thread hands them back, so that every free happens on the control thread. For
/// owners whose objects travel inside commands of their own ring, where every command
/// must arrive in order (a Handover keeps only the newest object).
///
/// Threads: one control thread calls keep, release, collect, ownedCount and the
/// destructor; one audio thread calls tryGiveBack. The audio side only borrows: an
/// object stays in `owned` from keep until collect finds it handed back, and the
/// destructor (after the audio side has stopped) frees whatever is still lent or queued.
template <typename T>
class ReturnRing {
public:
    /// capacity: objects that can be on their way back at once (rounded up to a power of
    /// two). Allocates.
    explicit ReturnRing(std::uint64_t capacity) : returned(capacity) {}
    ReturnRing(ReturnRing const&) = delete;
    ReturnRing& operator=(ReturnRing const&) = delete;

    // Control thread.

    /// Takes ownership and returns the pointer to lend (null for null). Allocates.
    T* keep(std::unique_ptr<T> object) {
        T* const raw = object.get();
        if (object) owned.push_back(std::move(object));
        return raw;
    }

    /// Gives back an object that never reached the audio side (its command was refused);
    /// null when it is not owned here.
    std::unique_ptr<T> release(T const* object) noexcept {
        auto const found = find(object);
        if (found == owned.end()) return nullptr;
        std::unique_ptr<T> taken = std::move(*found);
        owned.erase(found);
        return taken;
    }

    /// Frees the objects the audio side handed back.
    void collect() {
        T* object = nullptr;
        while (returned.tryPop(object)) static_cast<void>(release(object));
    }

    /// Objects kept and not yet freed (lent, queued, or on their way back).
    std::size_t ownedCount() const noexcept { return owned.size(); }

    // Audio thread: no allocation, locks or waits.

    /// Hands a lent object back; false when the ring is full (the caller keeps it and
    /// tries again later).
    bool tryGiveBack(T* object) noexcept { return returned.tryPush(object); }

    // Neither side running.

    /// Lets the ring choose its threads afresh (see SpscRing::resetRoles): the next audio
    /// thread may be another one (a restarted sound card).
    void resetRoles() noexcept { returned.resetRoles(); }

private:
    auto find(T const* object) noexcept {
        return std::find_if(owned.begin(), owned.end(),
                            [object](auto const& held) { return held.get() == object; });
    }

    std::vector<std::unique_ptr<T>> owned;  // control side only
    SpscRing<T*> returned;                  // audio pushes, control pops
};

}  // namespace kv::detail
