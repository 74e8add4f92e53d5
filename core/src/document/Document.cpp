#include "kv/document/Document.h"

#include <algorithm>
#include <utility>

namespace kv {

namespace {

/// Cuts the next raw segment off `rest` (not unescaped: patterns and paths are
/// compared as written); false when none is left. The first character of a path is
/// skipped as its leading "/": "" has no segments, "/" one empty segment.
bool nextPart(std::string_view& rest, std::string_view& part, bool& done) {
    if (done) return false;
    auto const slash = rest.find('/');
    part = rest.substr(0, slash);
    if (slash == std::string_view::npos)
        done = true;
    else
        rest.remove_prefix(slash + 1);
    return true;
}

/// A pattern matches a path with at least as many segments whose leading segments
/// equal the pattern's, "*" standing for any one. Walks both texts without allocating.
bool matches(std::string_view pattern, std::string_view path) {
    bool patternDone = pattern.empty(), pathDone = path.empty();
    if (!patternDone) pattern.remove_prefix(1);
    if (!pathDone) path.remove_prefix(1);
    std::string_view wanted, segment;
    while (nextPart(pattern, wanted, patternDone)) {
        if (!nextPart(path, segment, pathDone)) return false;
        if (wanted != "*" && wanted != segment) return false;
    }
    return true;
}

/// The merge window as a clock duration, saturated: milliseconds times a million
/// overflows 64 bits for windows past about 292 years, such as "always merge".
DocumentOptions::Clock::duration windowOf(std::int64_t milliseconds) {
    using Duration = DocumentOptions::Clock::duration;
    constexpr auto largest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    if (milliseconds > largest) return Duration::max();
    if (milliseconds < -largest) return Duration::min();
    return std::chrono::milliseconds(milliseconds);
}

/// A step's inverses in the order undo applies them: the newest edit's first.
std::vector<Operation> undoOrder(std::vector<Operation> const& inverse) {
    return std::vector<Operation>(inverse.rbegin(), inverse.rend());
}

}  // namespace

Document::Subscription::Subscription(Subscription&& other) noexcept
    : document(std::exchange(other.document, nullptr)), id(std::exchange(other.id, 0)) {}

Document::Subscription& Document::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        document = std::exchange(other.document, nullptr);
        id = std::exchange(other.id, 0);
    }
    return *this;
}

Document::Subscription::~Subscription() {
    reset();
}

void Document::Subscription::reset() noexcept {
    if (document != nullptr) document->unsubscribe(id);
    document = nullptr;
    id = 0;
}

Document::Document(json initial, DocumentOptions options)
    : rootValue(std::move(initial)), options(std::move(options)) {}

json const* Document::find(std::string_view path) const noexcept {
    return findPointer(rootValue, path);
}

std::string_view Document::undoLabel() const noexcept {
    return undoHistory.empty() ? std::string_view{} : std::string_view{undoHistory.back().label};
}

std::string_view Document::redoLabel() const noexcept {
    return redoHistory.empty() ? std::string_view{} : std::string_view{redoHistory.back().label};
}

bool Document::isUndoablePath(std::string_view path) const {
    for (auto const& pattern : options.notUndoable)
        if (matches(pattern, path)) return false;
    if (options.isNotUndoable) return !options.isNotUndoable(path);
    return true;
}

bool Document::isUndoable(Operation const& operation) const {
    if (isUndoablePath(operation.path)) return true;
    return operation.op == Operation::Kind::move && isUndoablePath(operation.from);
}

std::optional<Document::Outcome> Document::applyAll(std::span<Operation const> operations, Error& error) {
    Outcome outcome;
    outcome.applied.reserve(operations.size());
    std::vector<Operation> inverses;  // oldest first; reversed once at the end
    inverses.reserve(operations.size());
    for (auto const& operation : operations) {
        Applied applied = applyOperation(rootValue, operation);
        if (!applied.inverse) {
            error.message = std::move(applied.error);
            std::reverse(inverses.begin(), inverses.end());
            rollBack(inverses);
            return std::nullopt;
        }
        outcome.applied.push_back(operation);
        inverses.push_back(std::move(*applied.inverse));
    }
    std::reverse(inverses.begin(), inverses.end());
    if (options.validator) {
        if (auto complaint = options.validator(rootValue)) {
            error.message = "the change was rolled back: " + complaint->message;
            rollBack(inverses);
            return std::nullopt;
        }
    }
    outcome.inverses = std::move(inverses);
    return outcome;
}

void Document::rollBack(std::span<Operation const> operations) {
    for (auto const& operation : operations) (void)applyOperation(rootValue, operation);
}

std::optional<Error> Document::commit(Transaction const& transaction, ChangeOrigin origin) {
    Error error;
    auto outcome = applyAll(transaction.operations, error);
    if (!outcome) return error;

    Step step;
    step.label = transaction.label;
    step.time = options.now();
    if (transaction.undoable) {
        // The outcome's inverses are last first; from the back they pair with the operations.
        std::size_t const count = outcome->applied.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (!isUndoable(outcome->applied[i])) continue;
            step.operations.push_back(outcome->applied[i]);
            step.inverse.push_back(std::move(outcome->inverses[count - 1 - i]));
        }
    }
    // Quick sets of one value (a knob turned step by step) merge. A set of an object or
    // a list replaces a whole part (a module's settings from a preset, a rig): each is a
    // choice of its own, and one undo must not revert two of them.
    if (step.operations.size() == 1 && step.operations.front().op == Operation::Kind::set &&
        !step.operations.front().value.is_structured())
        step.mergeKey = step.operations.front().path;
    if (!step.operations.empty()) record(std::move(step));

    ++revisionCount;
    notify(outcome->applied, transaction.label, ChangeSource::commit, origin);
    return std::nullopt;
}

void Document::record(Step step) {
    redoHistory.clear();
    // Both lists are kept oldest first, so folding appends: a long knob drag that keeps
    // merging costs the same per edit however long it lasts.
    auto const fold = [](Step& into, Step& step) {
        std::move(step.operations.begin(), step.operations.end(), std::back_inserter(into.operations));
        std::move(step.inverse.begin(), step.inverse.end(), std::back_inserter(into.inverse));
    };
    if (gesture) {
        fold(*gesture, step);
        return;
    }
    if (!undoHistory.empty() && !step.mergeKey.empty()) {
        Step& newest = undoHistory.back();
        auto const window = windowOf(options.mergeWindowMs);
        if (step.mergeKey == newest.mergeKey && step.time - newest.time < window) {
            fold(newest, step);
            newest.time = step.time;
            return;
        }
    }
    pushStep(std::move(step));
}

void Document::pushStep(Step step) {
    undoHistory.push_back(std::move(step));
    while (undoHistory.size() > options.historyLimit) undoHistory.pop_front();
}

void Document::beginGesture(std::string label) {
    endGesture();
    gesture = Step{};
    gesture->label = std::move(label);
}

void Document::endGesture() {
    if (!gesture) return;
    Step step = std::move(*gesture);
    gesture.reset();
    if (step.operations.empty()) return;
    step.mergeKey.clear();
    std::string const label = step.label;
    pushStep(std::move(step));
    ++revisionCount;
    notify({}, label, ChangeSource::commit);
}

void Document::cancelGesture() {
    if (!gesture) return;
    Step step = std::move(*gesture);
    gesture.reset();
    if (step.operations.empty()) return;
    Error error;
    auto const outcome = applyAll(undoOrder(step.inverse), error);
    if (!outcome) return;  // rolled back: the changes simply stay
    ++revisionCount;
    notify(outcome->applied, step.label, ChangeSource::commit);
}

bool Document::undo() {
    endGesture();
    if (undoHistory.empty()) return false;
    Step step = std::move(undoHistory.back());
    undoHistory.pop_back();
    Error error;
    auto outcome = applyAll(undoOrder(step.inverse), error);
    if (!outcome) {
        // The older steps were recorded against a document that no longer exists.
        undoHistory.clear();
        return false;
    }
    ++revisionCount;
    step.mergeKey.clear();
    // Subscribers may edit the document and so reshape the histories: they are told
    // from copies, not from the stored step.
    Outcome const reverted = std::move(*outcome);
    std::string const label = step.label;
    redoHistory.push_back(std::move(step));
    notify(reverted.applied, label, ChangeSource::undo);
    return true;
}

bool Document::redo() {
    endGesture();
    if (redoHistory.empty()) return false;
    Step step = std::move(redoHistory.back());
    redoHistory.pop_back();
    Error error;
    auto outcome = applyAll(step.operations, error);
    if (!outcome) {
        redoHistory.clear();
        return false;
    }
    ++revisionCount;
    Outcome const reapplied = std::move(*outcome);
    std::string const label = step.label;
    // No trimming: a step reaches the redo history only from the undo history.
    undoHistory.push_back(std::move(step));
    notify(reapplied.applied, label, ChangeSource::redo);
    return true;
}

std::optional<Error> Document::reset(json document) {
    if (options.validator) {
        if (auto complaint = options.validator(document))
            return Error{"the document was not loaded: " + complaint->message};
    }
    rootValue = std::move(document);
    clearHistory();
    ++revisionCount;
    Operation const loaded = Operation::set("", rootValue);
    notify(std::span<Operation const>(&loaded, 1), "Load", ChangeSource::load);
    return std::nullopt;
}

void Document::clearHistory() {
    gesture.reset();
    undoHistory.clear();
    redoHistory.clear();
}

Document::Subscription Document::subscribe(Callback callback) {
    std::uint64_t const id = nextSubscriberId++;
    subscribers.emplace(id, std::make_shared<Callback>(std::move(callback)));
    return Subscription(this, id);
}

void Document::unsubscribe(std::uint64_t id) noexcept {
    subscribers.erase(id);
}

void Document::notify(std::span<Operation const> operations, std::string_view label, ChangeSource source,
                      ChangeOrigin origin) {
    std::vector<std::uint64_t> ids;
    ids.reserve(subscribers.size());
    for (auto const& entry : subscribers) ids.push_back(entry.first);
    Change const change{operations, label, source, origin};
    for (std::uint64_t const id : ids) {
        auto const found = subscribers.find(id);
        if (found == subscribers.end()) continue;  // unsubscribed earlier in this pass
        std::shared_ptr<Callback> const callback = found->second;
        (*callback)(change);
    }
}

}  // namespace kv
