#pragma once

#include "kv/document/Error.h"
#include "kv/document/Operation.h"
#include "kv/document/Transaction.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// The rules a document is given: which paths stay out of undo, what it may hold, and
/// how its history behaves.
struct DocumentOptions {
    using Clock = std::chrono::steady_clock;

    /// JSON Pointer patterns; a segment "*" matches any one segment, and a pattern
    /// matches its own path and everything below it.
    std::vector<std::string> notUndoable;
    /// A further test for paths kept out of undo; may be empty.
    std::function<bool(std::string_view path)> isNotUndoable;
    /// Judges every result before it takes effect; may be empty.
    std::function<std::optional<Error>(json const& document)> validator;
    /// Single-value sets of one path closer together than this merge into one step.
    std::int64_t mergeWindowMs = 750;
    std::uint64_t historyLimit = 500;
    /// Injectable so that tests can place edits exactly around the merge window.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

enum class ChangeSource : std::uint8_t { commit = 0, undo = 1, redo = 2, load = 3 };

/// Who made an edit: a person through the page (and everything the program does on
/// their behalf), or a write-back of a value the host or a MIDI controller already set
/// on the running engine, which a subscriber then need not apply again. Undo, redo and
/// loads always count as edits.
enum class ChangeOrigin : std::uint8_t { edit = 0, host = 1, midi = 2 };

/// What a subscriber is told about one change. The views live only for the call.
struct Change {
    std::span<Operation const> operations;  ///< applied, in order
    std::string_view label;
    ChangeSource source = ChangeSource::commit;
    ChangeOrigin origin = ChangeOrigin::edit;
};

/// The session as one JSON value and the only way to change it: transactions applied
/// all or nothing, judged by the validator, kept in a bounded undo history (quick
/// repeated sets of one value merge into one step, a gesture becomes one step), with
/// revisions and synchronous change notification.
///
/// Main thread only: every member is called there, and subscribers are called there,
/// inside the call that changed the document. Nothing is locked.
class Document {
public:
    using Callback = std::function<void(Change const&)>;

    /// One entry of the undo or redo history.
    struct Step {
        std::string label;
        std::vector<Operation> operations;  ///< as applied; what redo applies again
        /// Their inverses, oldest first; undo applies them from the back.
        std::vector<Operation> inverse;
        std::string mergeKey;  ///< empty: never merges
        DocumentOptions::Clock::time_point time{};
    };

    struct Outcome {
        std::vector<Operation> applied;
        std::vector<Operation> inverses;  ///< last first
    };

    /// Removes its callback when destroyed or reset. Must not outlive the document.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Document* document, std::uint64_t id) noexcept : document(document), id(id) {}
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(Subscription const&) = delete;
        Subscription& operator=(Subscription const&) = delete;
        ~Subscription();

        void reset() noexcept;

    private:
        Document* document = nullptr;
        std::uint64_t id = 0;
    };

    /// The initial JSON is taken as it is, without validation.
    Document(json initial, DocumentOptions options);
    Document(Document const&) = delete;
    Document& operator=(Document const&) = delete;

    /// The value `path` names, or null when the pointer is malformed or names nothing.
    json const* find(std::string_view path) const noexcept;
    json const& root() const noexcept { return rootValue; }
    std::uint64_t revision() const noexcept { return revisionCount; }
    bool canUndo() const noexcept { return !undoHistory.empty(); }
    bool canRedo() const noexcept { return !redoHistory.empty(); }
    std::string_view undoLabel() const noexcept;
    std::string_view redoLabel() const noexcept;

    /// Applies every operation or none; on refusal the message says why and the
    /// document, histories and revision are unchanged. Subscribers are told `origin`.
    [[nodiscard]] std::optional<Error> commit(Transaction const& transaction,
                                              ChangeOrigin origin = ChangeOrigin::edit);
    /// Replaces the whole document when the validator accepts it, dropping history.
    [[nodiscard]] std::optional<Error> reset(json document);
    /// False when there was nothing to revert, or the revert was refused (then the
    /// whole undo history is dropped, since its steps no longer fit the document).
    bool undo();
    bool redo();

    void beginGesture(std::string label);
    void endGesture();
    void cancelGesture();
    void clearHistory();

    [[nodiscard]] Subscription subscribe(Callback callback);

    bool isUndoable(Operation const& operation) const;

private:
    std::optional<Outcome> applyAll(std::span<Operation const> operations, Error& error);
    void rollBack(std::span<Operation const> operations);
    void record(Step step);
    void pushStep(Step step);
    void notify(std::span<Operation const> operations, std::string_view label, ChangeSource source,
                ChangeOrigin origin = ChangeOrigin::edit);
    bool isUndoablePath(std::string_view path) const;
    void unsubscribe(std::uint64_t id) noexcept;

    json rootValue;
    DocumentOptions options;
    std::deque<Step> undoHistory;
    std::vector<Step> redoHistory;
    std::optional<Step> gesture;
    std::uint64_t revisionCount = 0;
    // Shared so that a callback stays alive while it runs even if it unsubscribes
    // itself; notify copies only these handles, never the callbacks.
    std::map<std::uint64_t, std::shared_ptr<Callback>> subscribers;
    std::uint64_t nextSubscriberId = 1;
};

}  // namespace kv
