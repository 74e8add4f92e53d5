/*
 * Checks how native module descriptions are accepted or refused, by feeding them to
 * kv::native::describe and comparing the exact refusal text or the definition that comes back.
 * Each module test starts from a fresh Descriptor, which is accepted as it stands, and alters only
 * the fields under test. A table of such alterations covers the single checks, and separate tests
 * cover which check wins, what the composed info holds and how flags are read. The last test does
 * the same for whole library records through kv::native::libraryRefusal.
 */
#include "kv/native/Definition.h"

#include "TestModule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using kvtest::Descriptor;

namespace {

// A null definition goes with a non-empty message, because the label and a space are put in front
// of whatever error text came back.
struct Outcome {
    std::shared_ptr<kv::native::Definition const> definition;
    std::string message;  // label + " " + problem; empty when accepted
};

// The label is passed as a variable and read again only after the call, because describe may
// replace it. A bad id is reported under "native module 1", while later problems are reported
// under "the native module 'acme.probe'", and both come out of this same concatenation.
Outcome describe(Descriptor const& d, std::string_view packId = "acme") {
    std::string label = "native module 1";
    std::string error;
    Outcome outcome;
    outcome.definition = kv::native::describe(&d.module, packId, nullptr, label, error);
    if (!outcome.definition) outcome.message = label + " " + error;
    return outcome;
}

struct ModuleCase {
    char const* what;
    // Alters a sound descriptor in place. Changing an element of d.params, d.tags or d.readings is
    // enough, since d.module refers to those lists. A pointer stored here must outlive the
    // describe call, so the cases use literals or the strings at namespace scope.
    std::function<void(Descriptor&)> breakIt;
    std::string expected;  // empty: accepted
};

// Prefix of the problems found once the id has passed, when the module can be named by it.
std::string const probe = "the native module 'acme.probe' ";
// A missing or malformed id cannot name the module, so this message keeps the positional label and
// shows the form wanted, with the pack's id filled in.
std::string const idProblem =
    "native module 1 has an id that is not lowercase words separated by dots starting with the pack's id "
    "(acme.\u2026)";

// Longer texts than a field allows, and texts without their NUL.
std::string const description2000(2000, 'd');
// One byte over the longest accepted description. The pair of 2000 and 2001 bytes pins the limit
// from both sides.
std::string const description2001(2001, 'd');
// 5 bytes of "acme." and 92 of "x" make 97. The characters and the dot are all acceptable, so only
// the length can cause the refusal.
std::string const id97 = "acme." + std::string(92, 'x');
std::string const tag33(33, 't');

// Rows with an empty expected text matter as much as the refusals: they fix what must stay
// allowed, such as an empty description, no inputs, no parameters, or a parameter and a reading
// with the same id, since ids have to be unique only within their own list.
std::vector<ModuleCase> moduleCases() {
    // The rows for 17 tags, 257 parameters and 17 readings raise the count without adding
    // elements, so a count has to be refused before its list is walked, or the walk would run past
    // the end.
    return {
        {"sound", [](Descriptor&) {}, ""},
        {"older layout", [](Descriptor& d) { d.module.size = 192; },
         "native module 1 was built for another layout of the module interface (its description is 192 "
         "bytes, not 200)"},
        {"id with words, digits, hyphen, underscore", [](Descriptor& d) { d.module.id = "acme.fuzz-2_a"; }, ""},
        {"id upper case", [](Descriptor& d) { d.module.id = "acme.Fuzz"; }, idProblem},
        {"id without the pack's dot", [](Descriptor& d) { d.module.id = "acmefuzz"; }, idProblem},
        {"id of the pack and a dot alone", [](Descriptor& d) { d.module.id = "acme."; }, idProblem},
        {"id with two dots", [](Descriptor& d) { d.module.id = "acme..fuzz"; }, idProblem},
        {"id of another pack", [](Descriptor& d) { d.module.id = "other.fuzz"; }, idProblem},
        {"id missing", [](Descriptor& d) { d.module.id = nullptr; }, idProblem},
        {"id of 97 bytes", [](Descriptor& d) { d.module.id = id97.c_str(); }, idProblem},
        {"no name", [](Descriptor& d) { d.module.name = ""; }, probe + "has no name"},
        {"name missing", [](Descriptor& d) { d.module.name = nullptr; }, probe + "has no name"},
        {"category with a dot", [](Descriptor& d) { d.module.category = "drive.pedal"; },
         probe + "has a category that is not a lowercase word"},
        {"category upper case", [](Descriptor& d) { d.module.category = "Drive"; },
         probe + "has a category that is not a lowercase word"},
        {"description of 2000 bytes", [](Descriptor& d) { d.module.description = description2000.c_str(); }, ""},
        {"description of 2001 bytes", [](Descriptor& d) { d.module.description = description2001.c_str(); },
         probe + "has a description that cannot be read"},
        {"empty description", [](Descriptor& d) { d.module.description = ""; }, ""},
        {"face", [](Descriptor& d) { d.module.face = "faces/x.json"; }, ""},
        {"empty face", [](Descriptor& d) { d.module.face = ""; },
         probe + "has a face that is not a .json file inside the pack"},
        {"face climbing out", [](Descriptor& d) { d.module.face = "faces/../../x.json"; },
         probe + "has a face that is not a .json file inside the pack"},
        {"face of a pack", [](Descriptor& d) { d.module.face = "@acme/x.json"; },
         probe + "has a face that is not a .json file inside the pack"},
        {"face not json", [](Descriptor& d) { d.module.face = "faces/x.txt"; },
         probe + "has a face that is not a .json file inside the pack"},
        {"version 0", [](Descriptor& d) { d.module.version = 0; },
         probe + "has a version that is not a whole number from 1"},
        {"version 1000000", [](Descriptor& d) { d.module.version = 1000000; }, ""},
        {"version 1000001", [](Descriptor& d) { d.module.version = 1000001; },
         probe + "has a version that is not a whole number from 1"},
        {"17 tags", [](Descriptor& d) { d.module.tag_count = 17; },
         probe + "has tags that are not a list of up to 16 words"},
        {"empty tag", [](Descriptor& d) { d.tags[1] = ""; }, probe + "has tags that are not a list of up to 16 words"},
        {"tag of 33 bytes", [](Descriptor& d) { d.tags[1] = tag33.c_str(); },
         probe + "has tags that are not a list of up to 16 words"},
        {"no tags listed", [](Descriptor& d) { d.module.tags = nullptr; },
         probe + "has tags that are not a list of up to 16 words"},
        {"instrument without inputs", [](Descriptor& d) { d.module.inputs = 0; }, ""},
        {"no outputs", [](Descriptor& d) { d.module.outputs = 0; },
         probe + "needs from 1 to 8 output channels, and no more inputs"},
        {"9 inputs", [](Descriptor& d) { d.module.inputs = 9; },
         probe + "needs from 1 to 8 output channels, and no more inputs"},
        {"no input bus", [](Descriptor& d) { d.module.input_buses = 0; }, probe + "needs from 1 to 8 buses each way"},
        {"9 output buses", [](Descriptor& d) { d.module.output_buses = 9; },
         probe + "needs from 1 to 8 buses each way"},
        {"unknown flag", [](Descriptor& d) { d.module.flags = 8; }, probe + "has flags this app does not know"},
        {"mix and tails", [](Descriptor& d) { d.module.flags = KV_MODULE_MIX_CONTROL | KV_MODULE_TAILS_ON_BYPASS; },
         probe + "asks for both a mix control and tails on bypass, which do not go together"},
        {"257 parameters", [](Descriptor& d) { d.module.param_count = 257; },
         probe + "does not list its parameters (up to 256)"},
        {"parameters missing", [](Descriptor& d) { d.module.params = nullptr; },
         probe + "does not list its parameters (up to 256)"},
        {"no parameters", [](Descriptor& d) { d.module.params = nullptr, d.module.param_count = 0; }, ""},
        {"17 readings", [](Descriptor& d) { d.module.reading_count = 17; },
         probe + "does not list its readings (up to 16)"},
        {"readings missing", [](Descriptor& d) { d.module.readings = nullptr; },
         probe + "does not list its readings (up to 16)"},
        {"a parameter's problem", [](Descriptor& d) { d.params[1].name = ""; },
         probe + "has a parameter 'tap' with no name"},
        {"parameter id bypass", [](Descriptor& d) { d.params[1].id = "bypass"; },
         probe + "has a parameter 'bypass', an id the app keeps for itself"},
        {"parameter id twice", [](Descriptor& d) { d.params[2].id = "level"; },
         probe + "uses the parameter id 'level' twice"},
        {"reading id twice", [](Descriptor& d) { d.readings[1].id = "meter"; },
         probe + "uses the reading id 'meter' twice"},
        {"parameter and reading share an id", [](Descriptor& d) { d.readings[0].id = "level"; }, ""},
        {"no create", [](Descriptor& d) { d.module.create = nullptr; },
         probe + "lacks one of create, destroy, prepare, reset and process"},
        {"no process", [](Descriptor& d) { d.module.process = nullptr; },
         probe + "lacks one of create, destroy, prepare, reset and process"},
        {"readings without read", [](Descriptor& d) { d.module.read = nullptr; },
         probe + "has readings but no read function"},
        {"save without load", [](Descriptor& d) { d.module.load_state = nullptr; },
         probe + "has only one of save_state and load_state"},
        {"no state at all", [](Descriptor& d) { d.module.load_state = nullptr, d.module.save_state = nullptr; }, ""},
        {"no latency, tail or read", [](Descriptor& d) {
             d.module.latency = nullptr, d.module.tail = nullptr, d.module.read = nullptr;
             // The count has to drop to 0 along with the read function, as readings without one
             // are refused. With that done, the three functions are optional.
             d.module.reading_count = 0;
         }, ""},
    };
}

}  // namespace

TEST(Describe, ChecksEveryModuleFieldInOrderWithItsMessage) {
    for (ModuleCase const& c : moduleCases()) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so one alteration cannot leak into the next.
        Descriptor d;
        c.breakIt(d);
        Outcome const outcome = describe(d);
        EXPECT_EQ(outcome.message, c.expected);
        // Ties acceptance to the definition itself, so a refusal has to return null as well as the
        // right text.
        EXPECT_EQ(outcome.definition != nullptr, c.expected.empty());
    }
}

// Name, category and process are all broken here, yet only the name is reported: checking stops at
// the first problem. A row that breaks a single field could not show this.
TEST(Describe, FirstFailingCheckWins) {
    Descriptor d;
    d.module.name = "";
    d.module.category = "Bad";
    d.module.process = nullptr;
    EXPECT_EQ(describe(d).message, probe + "has no name");
}

TEST(Describe, ComposesTheModuleInfoFromTheDescriptor) {
    Descriptor d;
    d.module.face = "faces/probe.json";
    // Taking the shared pointer out of the temporary Outcome keeps the definition alive, and the
    // info reference below points into it.
    auto const definition = describe(d).definition;
    ASSERT_NE(definition, nullptr);
    kv::ModuleInfo const& info = definition->info;
    EXPECT_EQ(info.id, "acme.probe");
    EXPECT_EQ(info.version, 7u);
    EXPECT_EQ(info.name, "Probe");
    EXPECT_EQ(info.category, "utility");
    // Asserted, not just expected, because the next line indexes the list and must not run if it
    // is shorter.
    ASSERT_EQ(info.tags.size(), 2u);
    EXPECT_EQ(info.tags[1], "probe");
    EXPECT_EQ(info.description, "A module that records what the host does.");
    // The descriptor gives the path relative to the pack. The info carries it with "@acme/" in
    // front, a form the descriptor itself may not use.
    EXPECT_EQ(info.face, "@acme/faces/probe.json");
    EXPECT_EQ(info.inputChannels, 2u);
    EXPECT_EQ(info.outputChannels, 2u);
    EXPECT_TRUE(info.midiInput);
    EXPECT_FALSE(info.midiOutput);
    EXPECT_FALSE(info.mixControl);
    EXPECT_FALSE(info.tailsOnBypass);
    EXPECT_EQ(info.pack, "acme");
    EXPECT_TRUE(info.listed);
    EXPECT_TRUE(info.slots.empty());
    ASSERT_EQ(info.readingSpecs.size(), 2u);
    EXPECT_EQ(info.readingSpecs[1].id, "scope");
    EXPECT_EQ(info.readingSpecs[1].count, 3u);
    // The total counts values, not readings: 3 belong to "scope", which leaves 1 for the other
    // reading.
    EXPECT_EQ(kv::readingSize(info), 4u);

    // The texts are the host's own copies, not the library's.
    EXPECT_NE(info.name.data(), d.module.name);
    ASSERT_EQ(definition->paramSpecs.size(), 3u);
    EXPECT_EQ(definition->paramSpecs[0].id, "level");
    // On two char pointers EXPECT_NE compares addresses, not text. The line above shows that the
    // text is equal, so together they prove a separate copy.
    EXPECT_NE(definition->paramSpecs[0].id.data(), d.params[0].id);
    EXPECT_EQ(definition->paramSpecs[0].group, "Main");
}

TEST(Describe, ReadsFlagsIntoTheInfo) {
    Descriptor d;
    // Assignment replaces the descriptor's default flags, which include MIDI input, so midiInput
    // has to turn false below.
    d.module.flags = KV_MODULE_MIX_CONTROL;
    auto const mixed = describe(d).definition;
    ASSERT_NE(mixed, nullptr);
    EXPECT_TRUE(mixed->info.mixControl);
    EXPECT_FALSE(mixed->info.midiInput);

    // The two flags need separate descriptions, because a module asking for both is refused.
    Descriptor t;
    t.module.flags = KV_MODULE_TAILS_ON_BYPASS;
    auto const tailed = describe(t).definition;
    ASSERT_NE(tailed, nullptr);
    EXPECT_TRUE(tailed->info.tailsOnBypass);
}

// The first record has both a foreign version and a size of 16, and the version is what gets
// reported. The second keeps that size with version 1, which brings out the layout message.
TEST(LibraryRefusal, TestsVersionBeforeLayoutBeforeCount) {
    // 65 entries, so that even the record with one module too many has a list of matching length.
    // All of them are null, and the record with 64 is still accepted, so this check looks at the
    // list pointer and the count but not at the entries.
    kv_module const* const modules[65] = {};
    struct Case {
        kv_library record;
        std::string expected;  // empty: accepted
    } const cases[] = {
        {{.size = 16, .version = 2, .count = 1, .modules = modules},
         "was built for version 2 of the module interface, and this app speaks version 1"},
        {{.size = 16, .version = 1, .count = 1, .modules = modules},
         "was built for another layout of the module interface"},
        {{.size = 24, .version = 1, .count = 0, .modules = modules}, "does not hold from 1 to 64 modules"},
        {{.size = 24, .version = 1, .count = 65, .modules = modules}, "does not hold from 1 to 64 modules"},
        {{.size = 24, .version = 1, .count = 1, .modules = nullptr}, "does not hold from 1 to 64 modules"},
        {{.size = 24, .version = 1, .count = 64, .modules = modules}, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        // An accepted record yields no value, which value_or turns into the empty text used in the
        // table.
        EXPECT_EQ(kv::native::libraryRefusal(&c.record).value_or(""), c.expected);
    }
    // A null record has to be answered with a text, not read. Comparing the optional directly also
    // fails if it holds no value.
    EXPECT_EQ(kv::native::libraryRefusal(nullptr),
              "does not speak version 1 of the module interface, the one this app speaks");
}
