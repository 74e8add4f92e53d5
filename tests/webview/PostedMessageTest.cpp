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
        if (c.kind != Kind::request) continue;
        EXPECT_EQ(message.id, c.id) << c.text;
        EXPECT_EQ(message.name, c.name) << c.text;
        EXPECT_EQ(message.argument, c.argument) << c.text;
    }
}

TEST(PostedMessage, HugeIdsStayDefined) {
    EXPECT_EQ(readPostedMessage(R"({"id":1e300,"name":"x"})").id, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(readPostedMessage(R"({"id":18446744073709551615,"name":"x"})").id,
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(readPostedMessage(R"({"id":-1e300,"name":"x"})").kind, Kind::ignored);
}
