#pragma once

// What a request did to the tracks' rigs, for the notes its reply carries.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kv/base/JsonFwd.h"
#include "kv/document/Document.h"

namespace kv::protocol::detail {

/// Watches the session while one request runs and gathers which tracks' rigs its changes
/// may have touched (a load, an edit of the track list or of a track as a whole touches
/// all, or that track). The graph compiler refuses a rig whose connections loop, and the
/// track keeps playing what it had, which shows only later as a track problem: the
/// reply says so at once. Main thread, within one request; subscribed while it lives.
class RigEdits {
public:
    explicit RigEdits(Document& session);

    /// A note for every touched track whose rig loops, naming the node that closes the
    /// loop; a session of several tracks names the track too. Empty when none loops.
    std::vector<std::string> loopNotes() const;

private:
    void touch(std::span<Operation const> operations);

    Document& session;
    bool all = false;
    std::set<std::uint64_t> tracks;
    Document::Subscription subscription;
};

}  // namespace kv::protocol::detail
