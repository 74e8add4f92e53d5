#include "kv/base/Json.h"
#include "kv/document/Document.h"

#include <gtest/gtest.h>

#include <random>

using kv::json;
using kv::Operation;

namespace {

/// Builds random operations against a document; names include "/" and "~" so that
/// escaping is exercised on every kind.
class RandomEdits {
public:
    explicit RandomEdits(std::uint32_t seed) : random(seed) {}

    /// A transaction of one to four operations, each valid on the document as the
    /// earlier ones leave it (tried on a scratch copy).
    kv::Transaction transaction(json const& document) {
        json scratch = document;
        kv::Transaction result;
        result.label = "Random";
        int const wanted = 1 + pick(4);
        for (int attempt = 0; attempt < 100 && int(result.operations.size()) < wanted; ++attempt) {
            Operation operation = next(scratch);
            if (kv::applyOperation(scratch, operation).inverse)
                result.operations.push_back(std::move(operation));
        }
        return result;
    }

private:
    std::mt19937 random;

    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); }

    json value(int depth = 0) {
        static char const* const words[] = {"amp", "cab", "a/b", "t~1", ""};
        switch (pick(depth > 1 ? 5 : 7)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 0;
            case 2:
                return pick(2000) - 1000;
            case 3:
                return pick(1000) / 7.0;
            case 4:
                return words[pick(5)];
            case 5: {
                json list = json::array();
                for (int i = pick(3); i > 0; --i) list.push_back(value(depth + 1));
                return list;
            }
            default: {
                json object = json::object();
                for (int i = pick(3); i > 0; --i) object[words[pick(5)]] = value(depth + 1);
                return object;
            }
        }
    }

    /// Every place in the document, as pointer segments; the root has none.
    static void places(json const& at, std::vector<std::string>& prefix,
                       std::vector<std::vector<std::string>>& out) {
        out.push_back(prefix);
        if (at.is_object()) {
            for (auto const& [key, child] : at.items()) {
                prefix.push_back(key);
                places(child, prefix, out);
                prefix.pop_back();
            }
        } else if (at.is_array()) {
            for (std::size_t i = 0; i < at.size(); ++i) {
                prefix.push_back(std::to_string(i));
                places(at[i], prefix, out);
                prefix.pop_back();
            }
        }
    }

    std::string anyPath(json const& document, bool childOfContainer) {
        std::vector<std::vector<std::string>> all;
        std::vector<std::string> prefix;
        places(document, prefix, all);
        auto segments = all[std::size_t(pick(int(all.size())))];
        // The root is a legal place, but replacing it often would keep the document tiny.
        if (childOfContainer || (segments.empty() && pick(50) != 0)) {
            // A new member name, an end marker or a position one past the end.
            static char const* const tails[] = {"new", "x/y", "-", "0", "1", "2", "3"};
            segments.push_back(tails[pick(7)]);
        }
        return kv::pathOf(segments);
    }

    Operation next(json const& document) {
        switch (pick(10)) {
            case 0:
            case 1:
            case 2: {
                std::string path = anyPath(document, pick(2) == 0);
                json replacement = value();
                // A new root stays a container, so that later edits have places to go.
                if (path.empty()) replacement = json{{"root", std::move(replacement)}};
                return Operation::set(std::move(path), std::move(replacement));
            }
            case 3:
            case 4:
            case 5:
            case 6:
                return Operation::insert(anyPath(document, true), value());
            case 7:
                return Operation::remove(anyPath(document, false));
            default:
                return Operation::move(anyPath(document, false), anyPath(document, true));
        }
    }
};

// Random valid transactions, then one undo each, give back the original document
// byte for byte, passing through every intermediate state; redo replays them all.
TEST(DocumentProperty, UndoOfRandomTransactionsRestoresEveryState) {
    json const original = json::parse(R"({"tracks": [{"id": "t", "rig": {"nodes": [1, 2]}}],
                                          "a/b": {"t~1": [true, null]}, "ui": {}})");
    kv::DocumentOptions::Clock::time_point now{};
    kv::DocumentOptions options;
    options.now = [&now] { return now += std::chrono::seconds(1); };  // never within the merge window
    kv::Document document(original, std::move(options));
    RandomEdits edits(20240611u);

    std::vector<std::string> states{original.dump()};
    for (int i = 0; i < 300; ++i) {
        kv::Transaction const transaction = edits.transaction(document.root());
        ASSERT_FALSE(transaction.operations.empty());
        auto const error = document.commit(transaction);
        ASSERT_FALSE(error) << error->message << " in " << kv::toJson(transaction.operations.front()).dump();
        states.push_back(document.root().dump());
    }
    for (std::size_t i = states.size() - 1; i-- > 0;) {
        ASSERT_TRUE(document.undo());
        ASSERT_EQ(document.root().dump(), states[i]) << "after undoing transaction " << i + 1;
    }
    EXPECT_FALSE(document.undo());
    for (std::size_t i = 1; i < states.size(); ++i) {
        ASSERT_TRUE(document.redo());
        ASSERT_EQ(document.root().dump(), states[i]) << "after redoing transaction " << i;
    }
}

// With every edit inside the merge window, single sets fold together; undoing until
// nothing is left still lands on the original.
TEST(DocumentProperty, MergedStepsStillRestoreTheOriginal) {
    json const original = json::parse(R"({"a": [1, 2, {"b": "c"}], "d": {"e": 0.5}})");
    kv::DocumentOptions options;
    options.now = [] { return kv::DocumentOptions::Clock::time_point{}; };
    kv::Document document(original, std::move(options));
    RandomEdits edits(7u);
    for (int i = 0; i < 300; ++i) ASSERT_FALSE(document.commit(edits.transaction(document.root())));
    while (document.undo()) {
    }
    EXPECT_EQ(document.root().dump(), original.dump());
}

}  // namespace
