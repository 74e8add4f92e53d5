/*
 * Checks how a text posted by the page is sorted into a request, a notice that the page has
 * loaded, or something to ignore. Malformed input is not an error: it comes back as ignored. A
 * request needs a positive id and a name that is not empty. An oversized preset is the special
 * case: reading stops early, but the request is kept with a refusal so that the page can be
 * answered.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kv/webview/PostedMessage.h"

using kv::json;
using kv::webview::PostedMessage;
using kv::webview::readPostedMessage;
using Kind = PostedMessage::Kind;

TEST(PostedMessage, RequestsLoadedAndIgnoredTexts) {
    struct Case {
        std::string text;
        Kind kind;
        std::int64_t id = 0;
        std::string name;
        json argument = nullptr;
    };
    // Fractions in an id are cut off before it is checked: 3.9 becomes 3, while 0.5 becomes 0 and
    // is ignored. Only the boolean true counts as loaded; false leaves the message to be read as a
    // request, as the row with id 6 shows. A missing argument and a null one look the same. The
    // closing rows hold broken JSON, no text at all and deep nesting.
    Case const cases[] = {
        {R"({"id":1,"name":"engine.connect","argument":{"protocolVersion":36}})", Kind::request, 1,
         "engine.connect", json{{"protocolVersion", 36}}},
        {R"({"id":2,"name":"preset.list"})", Kind::request, 2, "preset.list", nullptr},
        {R"({"id":3.9,"name":"x","argument":[1]})", Kind::request, 3, "x", json::array({1})},
        {R"({"id":4,"name":"x","argument":null})", Kind::request, 4, "x", nullptr},
        {R"({"loaded":true})", Kind::loaded, 0, "", nullptr},
        // Loaded wins over everything else in the message.
        {R"({"loaded":true,"id":5,"name":"x"})", Kind::loaded, 0, "", nullptr},
        {R"({"loaded":false,"id":6,"name":"x"})", Kind::request, 6, "x", nullptr},
        {R"({"loaded":"yes","id":7,"name":"x"})", Kind::ignored, 0, "", nullptr},
        {R"({"id":"8","name":"x"})", Kind::ignored, 0, "", nullptr},
        {R"({"id":9,"name":9})", Kind::ignored, 0, "", nullptr},
        {R"({"name":"x"})", Kind::ignored, 0, "", nullptr},
        {R"({"id":0,"name":"x"})", Kind::ignored, 0, "", nullptr},
        {R"({"id":-1,"name":"x"})", Kind::ignored, 0, "", nullptr},
        {R"({"id":0.5,"name":"x"})", Kind::ignored, 0, "", nullptr},
        {R"({"id":10,"name":""})", Kind::ignored, 0, "", nullptr},
        {R"({"id":10})", Kind::ignored, 0, "", nullptr},
        {R"([{"id":1,"name":"x"}])", Kind::ignored, 0, "", nullptr},
        {R"("text")", Kind::ignored, 0, "", nullptr},
        {R"({"id":1,"name":"x")", Kind::ignored, 0, "", nullptr},
        {"", Kind::ignored, 0, "", nullptr},
        {std::string(100, '['), Kind::ignored, 0, "", nullptr},
    };
    for (Case const& c : cases) {
        PostedMessage const message = readPostedMessage(c.text);
        EXPECT_EQ(message.kind, c.kind) << c.text;
        // The id, name and argument are compared for requests only.
        if (c.kind != Kind::request) continue;
        EXPECT_EQ(message.id, c.id) << c.text;
        EXPECT_EQ(message.name, c.name) << c.text;
        EXPECT_EQ(message.argument, c.argument) << c.text;
    }
}

TEST(PostedMessage, HugeIdsStayDefined) {
    // Converting a double that is out of range to an integer is undefined in C++, so the value has
    // to be clamped first.
    EXPECT_EQ(readPostedMessage(R"({"id":1e300,"name":"x"})").id, std::numeric_limits<std::int64_t>::max());
    // This is 2^64 - 1, which would wrap to -1 as a signed number and be ignored; it must become
    // the largest id instead.
    EXPECT_EQ(readPostedMessage(R"({"id":18446744073709551615,"name":"x"})").id,
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(readPostedMessage(R"({"id":-1e300,"name":"x"})").kind, Kind::ignored);
}

TEST(PostedMessage, AnInlinePresetPastTheLimitsIsRefusedAsItIsRead) {
    // Builds the inside of a node list: nodes(2) gives
    // {"id":"n0","module":"m"},{"id":"n1","module":"m"}.
    auto const nodes = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += (i > 0 ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) + R"(","module":"m"})";
        return text;
    };
    // Leaves three objects open, the message, its argument and the preset, so whatever is appended
    // has to close them to be complete JSON.
    std::string const head = R"({"id":7,"name":"preset.load","argument":{"track":0,"preset":{"format":1,"kind":"rig",)";
    // What follows the 257th node is no JSON: had the reading gone on, the message would
    // have been ignored, and the page left waiting.
    PostedMessage const refused = readPostedMessage(head + R"("rig":{"nodes":[)" + nodes(257) + ",{??? ");
    EXPECT_EQ(refused.kind, Kind::request);
    EXPECT_EQ(refused.id, 7);
    EXPECT_EQ(refused.name, "preset.load");
    EXPECT_EQ(refused.refusal, "a rig holds at most 256 nodes");
    // What had been read of the preset is dropped; the id and name are kept for the reply.
    EXPECT_EQ(refused.argument, nullptr);

    // A bare rig, or a session's track, too.
    EXPECT_EQ(readPostedMessage(R"({"id":8,"name":"preset.load","argument":{"preset":{"nodes":[)" + nodes(300)).refusal,
              "a rig holds at most 256 nodes");
    // The track's id stands before its rig, so it is already known when the limit is hit and can
    // be named in the refusal.
    EXPECT_EQ(readPostedMessage(head + R"("session":{"tracks":[{"id":"lead","rig":{"nodes":[)" + nodes(300)).refusal,
              "track 'lead': a rig holds at most 256 nodes");
    // Sent before its id and name, the request can't be answered: it is ignored.
    std::string const argumentFirst =
        R"({"argument":{"preset":{"rig":{"nodes":[)" + nodes(257) + R"(]}}},"id":9,"name":"preset.load"})";
    EXPECT_EQ(readPostedMessage(argumentFirst).kind, Kind::ignored);
    // Within the limits, the request is read whole.
    PostedMessage const taken = readPostedMessage(head + R"("rig":{"nodes":[)" + nodes(256) + "]}}}}");
    EXPECT_EQ(taken.kind, Kind::request);
    EXPECT_EQ(taken.refusal, "");
    EXPECT_EQ(taken.argument["preset"]["rig"]["nodes"].size(), 256u);
}
