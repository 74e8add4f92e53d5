/*
 * Checks the layer that edits a JSON value by path, without a document object, history or
 * subscribers. An operation is applied in place and yields either its inverse or an error text,
 * and tables of cases compare both, each row starting from a new copy of the same sample. The
 * later tests cover the JSON form of operations, the building and resolving of paths, and the
 * collecting of operations in a transaction.
 */
#include "kv/base/Json.h"
#include "kv/document/Operation.h"
#include "kv/document/Transaction.h"

#include <gtest/gtest.h>

using kv::json;
using kv::Operation;

namespace {

// One document for every table below: a list of two, a list of three, an object with
// a null member and a member whose name holds "/".
json sample() {
    // Members come out of dump sorted by name, so inner stands before n in the expected texts
    // although it is written last here. A change to this sample means changing the expected
    // results in the tables too.
    return json::parse(R"({"list": ["x", "y"], "xyz": ["x", "y", "z"],
                           "obj": {"a": 1, "n": null, "s/l": [], "inner": {"deep": true}}})");
}

// Makes an operation readable in failure messages.
std::string describe(Operation const& operation) {
    return kv::toJson(operation).dump();
}

// The result is kept as text and compared with dump, so a change of number type or an extra member
// shows up as well.
struct AppliedCase {
    char const* name;
    Operation operation;
    char const* result;  // the document afterwards
    Operation inverse;
};

// Each row: the operation gives this document and this inverse, and applying the
// inverse restores the original byte for byte.
TEST(ApplyOperation, GivesTheExactInverse) {
    // An inverse names the exact place that was touched. Inserting at /list/- in a list of two
    // lands at index 2, so the inverse removes /list/2. Moving /xyz/0 to /xyz/2 first leaves y, z
    // and then puts x at index 2, giving y, z, x. A set that adds a member is undone by a remove,
    // and one that replaces a value by a set of the old value.
    AppliedCase const cases[] = {
        {"insert at the size appends", Operation::insert("/list/2", "z"),
         R"({"list":["x","y","z"],"obj":{"a":1,"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["x","y","z"]})",
         Operation::remove("/list/2")},
        {"insert at - appends with a numbered inverse", Operation::insert("/list/-", "z"),
         R"({"list":["x","y","z"],"obj":{"a":1,"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["x","y","z"]})",
         Operation::remove("/list/2")},
        {"insert at 0 goes first", Operation::insert("/list/0", "w"),
         R"({"list":["w","x","y"],"obj":{"a":1,"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["x","y","z"]})",
         Operation::remove("/list/0")},
        {"insert of a new member", Operation::insert("/obj/b", json::array({1})),
         R"({"list":["x","y"],"obj":{"a":1,"b":[1],"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["x","y","z"]})",
         Operation::remove("/obj/b")},
        {"set of a missing member adds it", Operation::set("/obj/new", 5),
         R"({"list":["x","y"],"obj":{"a":1,"inner":{"deep":true},"n":null,"new":5,"s/l":[]},"xyz":["x","y","z"]})",
         Operation::remove("/obj/new")},
        {"set of a member replaces it", Operation::set("/obj/a", 2.5),
         R"({"list":["x","y"],"obj":{"a":2.5,"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["x","y","z"]})",
         Operation::set("/obj/a", 1)},
        {"set of an element, token 0", Operation::set("/list/0", "X"),
         R"({"list":["X","y"],"obj":{"a":1,"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["x","y","z"]})",
         Operation::set("/list/0", "x")},
        {"set of the root replaces everything", Operation::set("", 42), "42", Operation::set("", sample())},
        {"remove of a member", Operation::remove("/obj/a"),
         R"({"list":["x","y"],"obj":{"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["x","y","z"]})",
         Operation::insert("/obj/a", 1)},
        {"remove of an element", Operation::remove("/xyz/1"),
         R"({"list":["x","y"],"obj":{"a":1,"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["x","z"]})",
         Operation::insert("/xyz/1", "y")},
        {"~1 names a member holding /; the inverse escapes it again", Operation::insert("/obj/s~1l/-", 7),
         R"({"list":["x","y"],"obj":{"a":1,"inner":{"deep":true},"n":null,"s/l":[7]},"xyz":["x","y","z"]})",
         Operation::remove("/obj/s~1l/0")},
        {"move counts the destination after the removal", Operation::move("/xyz/0", "/xyz/2"),
         R"({"list":["x","y"],"obj":{"a":1,"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["y","z","x"]})",
         Operation::move("/xyz/2", "/xyz/0")},
        {"move to - lands on a numbered place", Operation::move("/list/0", "/xyz/-"),
         R"({"list":["y"],"obj":{"a":1,"inner":{"deep":true},"n":null,"s/l":[]},"xyz":["x","y","z","x"]})",
         Operation::move("/xyz/3", "/list/0")},
        {"move of a member between objects", Operation::move("/obj/inner", "/moved"),
         R"({"list":["x","y"],"moved":{"deep":true},"obj":{"a":1,"n":null,"s/l":[]},"xyz":["x","y","z"]})",
         Operation::move("/moved", "/obj/inner")},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        json document = sample();
        std::string const before = document.dump();
        kv::Applied const applied = kv::applyOperation(document, row.operation);
        // Must stop the test on failure, because the lines below dereference the optional inverse.
        ASSERT_TRUE(applied.inverse) << applied.error;
        EXPECT_TRUE(applied.error.empty());
        EXPECT_EQ(document.dump(), row.result);
        EXPECT_EQ(*applied.inverse, row.inverse) << describe(*applied.inverse);
        // Applying an inverse is an ordinary operation and returns an inverse of its own, which
        // the third step uses.
        kv::Applied const undone = kv::applyOperation(document, *applied.inverse);
        ASSERT_TRUE(undone.inverse) << undone.error;
        EXPECT_EQ(document.dump(), before);
        // The inverse of the inverse does the edit again: what redo relies on.
        kv::Applied const redone = kv::applyOperation(document, *undone.inverse);
        ASSERT_TRUE(redone.inverse) << redone.error;
        // The redone operation need not equal the first one: an insert at /list/- comes back as an
        // insert at /list/2. What has to agree is the resulting document.
        EXPECT_EQ(document.dump(), row.result);
    }
}

// Has no expected document, because a refused operation must leave the sample unchanged.
struct RefusedCase {
    Operation operation;
    char const* error;
};

TEST(ApplyOperation, RefusesAndLeavesTheDocumentAsItWas) {
    // The rows separate tokens that are no index from an index that is too large. Up to nine
    // digits without a leading zero count as an index, so 123456789 is past the end while
    // 1234567890 is not an index at all. A dash works as the last token of an insert, but not for
    // set or remove, nor in the middle of a path. The number 18446744073709551616 is 2 to the
    // power of 64; a 64-bit conversion that wrapped would turn it into 0 and wrongly find the
    // first element.
    RefusedCase const cases[] = {
        {Operation::insert("/list/3", 0), "'/list/3' is past the end of its array"},
        {Operation::set("/list/2", 0), "'/list/2' is past the end of its array"},
        {Operation::remove("/list/2"), "'/list/2' is past the end of its array"},
        {Operation::insert("/list/123456789", 0), "'/list/123456789' is past the end of its array"},
        {Operation::set("/list/-", 0), "'/list/-' does not end in an array index"},
        {Operation::remove("/list/-"), "'/list/-' does not end in an array index"},
        {Operation::set("/list/01", 0), "'/list/01' does not end in an array index"},
        {Operation::insert("/list/+1", 0), "'/list/+1' does not end in an array index"},
        {Operation::insert("/list/", 0), "'/list/' does not end in an array index"},
        {Operation::insert("/list/1234567890", 0), "'/list/1234567890' does not end in an array index"},
        {Operation::insert("/list/00", 0), "'/list/00' does not end in an array index"},
        {Operation::insert("/obj/a", 0), "'/obj/a' already exists"},
        {Operation::insert("/obj/n", 0), "'/obj/n' already exists"},
        {Operation::remove("/obj/missing"), "'/obj/missing' does not exist"},
        {Operation::insert("", 0), "the document root has no container"},
        {Operation::remove(""), "the document root has no container"},
        {Operation::move("", "/x"), "the document root has no container"},
        {Operation::set("/obj/n/x", 0), "'/obj/n/x' is inside a value that holds nothing"},
        {Operation::set("/obj/a/x", 0), "'/obj/a/x' is inside a value that holds nothing"},
        {Operation::set("/missing/x", 0), "'/missing/x' is inside something that does not exist"},
        {Operation::set("/list/-/x", 0), "'/list/-/x' is inside something that does not exist"},
        {Operation::set("/list/01/x", 0), "'/list/01/x' is inside something that does not exist"},
        {Operation::set("/list/5/x", 0), "'/list/5/x' is inside something that does not exist"},
        {Operation::set("/list/18446744073709551616/x", 0),
         "'/list/18446744073709551616/x' is inside something that does not exist"},
        {Operation::set("/list/99999999999999999999/x", 0),
         "'/list/99999999999999999999/x' is inside something that does not exist"},
        {Operation::set("list/0", 0), "'list/0' is not a valid path"},
        {Operation::set("/obj/~2", 0), "'/obj/~2' is not a valid path"},
        {Operation::set("/obj/a~", 0), "'/obj/a~' is not a valid path"},
        {Operation::move("/bad~", "/x"), "'/bad~' is not a valid path"},
        {Operation::move("/obj/a", "bad"), "'bad' is not a valid path"},
        // Destination positions count after the removal, so 3 is past the end of two.
        {Operation::move("/xyz/0", "/xyz/3"), "'/xyz/3' is past the end of its array"},
        // After the removal the destination's parent no longer exists.
        {Operation::move("/obj", "/obj/inner/x"), "'/obj/inner/x' is inside something that does not exist"},
        {Operation::move("/obj/inner", "/obj/n"), "'/obj/n' already exists"},
        {Operation::move("/obj/zz", "/x"), "'/obj/zz' does not exist"},
        {Operation{static_cast<Operation::Kind>(7), "/obj/a", "", 1}, "unknown operation"},
    };
    for (auto const& row : cases) {
        // The number is added because an operation of an unknown kind has no JSON form to show.
        SCOPED_TRACE(describe(row.operation) + " / kind " + std::to_string(int(row.operation.op)));
        json document = sample();
        kv::Applied const applied = kv::applyOperation(document, row.operation);
        // A missing inverse is the sign of refusal, and the error text then tells why.
        EXPECT_FALSE(applied.inverse);
        EXPECT_EQ(applied.error, row.error);
        // Matters above all for moves, whose destination is judged as if the source were already
        // taken out. When /xyz/0 cannot go to /xyz/3, x must still be found at index 0.
        EXPECT_EQ(document, sample());
    }
}

TEST(OperationJson, WritesOnlyTheMembersOfItsKind) {
    // A null value is written out, because leaving it off would make the text unreadable as a set:
    // the reader requires the member to be present.
    EXPECT_EQ(kv::toJson(Operation::set("/a", nullptr)).dump(), R"({"op":"set","path":"/a","value":null})");
    EXPECT_EQ(kv::toJson(Operation::insert("/a/-", 1)).dump(), R"({"op":"insert","path":"/a/-","value":1})");
    EXPECT_EQ(kv::toJson(Operation::remove("/a")).dump(), R"({"op":"remove","path":"/a"})");
    EXPECT_EQ(kv::toJson(Operation::move("/a", "/b")).dump(), R"({"from":"/a","op":"move","path":"/b"})");
    // A kind that is none of the four above gives a JSON null instead of an exception.
    EXPECT_TRUE(kv::toJson(Operation{static_cast<Operation::Kind>(4), "/a", "", 1}).is_null());
}

// Set and insert need a value, where null counts as one, and move needs a from that is a string.
// Members a kind does not use are ignored, while operation names must match exactly, including
// case.
TEST(OperationJson, ReadsWellFormedOperationsOnly) {
    struct Case {
        char const* text;
        // Empty when the text must be rejected. Every row is valid JSON, so a rejection comes from
        // operationFromJson and not from the parser.
        std::optional<Operation> expected;
    };
    Case const cases[] = {
        {R"({"op": "set", "path": "/a", "value": 2})", Operation::set("/a", 2)},
        {R"({"op": "set", "path": "/a", "value": null})", Operation::set("/a", nullptr)},
        {R"({"op": "set", "path": "/a"})", std::nullopt},
        {R"({"op": "insert", "path": "/a/0", "value": [1]})", Operation::insert("/a/0", json::array({1}))},
        {R"({"op": "insert", "path": "/a/0"})", std::nullopt},
        {R"({"op": "remove", "path": "/a", "value": 3})", Operation::remove("/a")},
        {R"({"op": "move", "from": "/a", "path": "/b", "value": 3})", Operation::move("/a", "/b")},
        {R"({"op": "move", "path": "/b"})", std::nullopt},
        {R"({"op": "move", "from": 1, "path": "/b"})", std::nullopt},
        {R"({"op": "Set", "path": "/a", "value": 1})", std::nullopt},
        {R"({"op": "replace", "path": "/a", "value": 1})", std::nullopt},
        {R"({"op": "remove", "path": 3})", std::nullopt},
        {R"({"path": "/a"})", std::nullopt},
        {R"(["set", "/a", 1])", std::nullopt},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(kv::operationFromJson(json::parse(row.text)), row.expected);
    }
    // Writing and reading back must not touch the paths: the escaped slash and the trailing dash
    // have to return exactly as they were.
    for (auto const& operation : {Operation::set("/a~1b", json::object()), Operation::move("/x/0", "/y/-")})
        EXPECT_EQ(kv::operationFromJson(kv::toJson(operation)), operation);
}

TEST(PathOf, EscapesEachSegment) {
    // A slash becomes ~1 and a tilde becomes ~0. The tilde has to be handled first or in the same
    // pass, since otherwise the ~1 made from a slash would itself turn into ~01.
    EXPECT_EQ(kv::pathOf({"tracks", "0", "in/out~"}), "/tracks/0/in~1out~0");
    EXPECT_EQ(kv::pathOf({}), "");
    // One empty segment differs from no segments: this path names a member whose name is empty,
    // while the empty path above names the root.
    EXPECT_EQ(kv::pathOf({""}), "/");
}

TEST(FindPointer, ResolvesWithoutEverThrowing) {
    json const document = sample();
    // The result points into the given document instead of at a copy, so it is valid only as long
    // as that document lives unchanged.
    EXPECT_EQ(kv::findPointer(document, ""), &document);
    ASSERT_NE(kv::findPointer(document, "/xyz/2"), nullptr);
    EXPECT_EQ(*kv::findPointer(document, "/xyz/2"), "z");
    ASSERT_NE(kv::findPointer(document, "/obj/s~1l"), nullptr);
    // A member that holds null is found. The returned pointer is not null and leads to a JSON
    // null, which keeps it distinct from a missing member.
    EXPECT_NE(kv::findPointer(document, "/obj/n"), nullptr);
    // Each path fails for its own reason: an index past the end, a token that is no index, a step
    // into a number or a null, a missing leading slash, a broken escape or an unknown name. Each
    // gives a null pointer rather than an exception.
    for (char const* nothing :
         {"/xyz/3", "/xyz/-", "/xyz/01", "/xyz/+1", "/xyz/", "/xyz/99999999999999999999", "/obj/a/b",
          "/obj/n/x", "obj", "/obj/~", "/obj/~9", "/missing"}) {
        SCOPED_TRACE(nothing);
        EXPECT_EQ(kv::findPointer(document, nothing), nullptr);
    }
}

TEST(TransactionBuilders, AppendInOrderAndChain) {
    kv::Transaction transaction;
    transaction.label = "Edit";
    // Each builder returns the transaction itself, so the chain fills this one object. The
    // operations are only collected, not checked, since there is no document here to apply them
    // to.
    transaction.set("/a", 1).insert("/b/-", 2).remove("/c").move("/d", "/e");
    ASSERT_EQ(transaction.operations.size(), 4u);
    EXPECT_EQ(transaction.operations[0], Operation::set("/a", 1));
    EXPECT_EQ(transaction.operations[1], Operation::insert("/b/-", 2));
    EXPECT_EQ(transaction.operations[2], Operation::remove("/c"));
    EXPECT_EQ(transaction.operations[3], Operation::move("/d", "/e"));
    // The default, which a caller turns off to keep a commit out of the undo history.
    EXPECT_TRUE(transaction.undoable);
}

}  // namespace
