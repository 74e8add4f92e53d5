/*
 * Checks the scripts that carry replies and events to the page, and how a script is put into the
 * page's HTML. Each message is JSON wrapped in a call that does nothing when the page has no
 * receiver yet. Everything outside ASCII is escaped, so the script text does not depend on an
 * encoding.
 */
#include <gtest/gtest.h>

#include <string>

#include "kv/base/Json.h"
#include "kv/webview/PageScripts.h"

using kv::json;
using namespace kv::webview;

TEST(PageScripts, RepliesAndEventsAreOneLineScriptsInAscii) {
    EXPECT_EQ(replyScript(7, json{{"ok", true}, {"value", "é"}}),
              R"(window.__KV__&&window.__KV__.receive({"id":7,"value":{"ok":true,"value":"\u00e9"}});)");
    EXPECT_EQ(eventScript("session.patch", json{{"revision", 3}}),
              R"(window.__KV__&&window.__KV__.receive({"event":"session.patch","payload":{"revision":3}});)");
    EXPECT_EQ(eventScript("tick", nullptr),
              R"(window.__KV__&&window.__KV__.receive({"event":"tick","payload":null});)");
    // The largest id, and a telemetry frame's numbers, as the JSON library writes them.
    EXPECT_EQ(replyScript(9223372036854775807LL, json::array({-0.5, 1e-7, 3})),
              R"(window.__KV__&&window.__KV__.receive({"id":9223372036854775807,"value":[-0.5,1e-07,3]});)");
    // Beyond the basic plane: a surrogate pair; a line break stays escaped on one line.
    EXPECT_EQ(replyScript(1, "\xF0\x9F\x8E\xB8\n"),
              R"(window.__KV__&&window.__KV__.receive({"id":1,"value":"\ud83c\udfb8\n"});)");
}

TEST(PageScripts, InvalidUtf8BecomesTheReplacementCharacter) {
    // The literal is in two pieces because a hex escape takes in all hex digits that follow:
    // written together, \xFFb would be read as one escape.
    EXPECT_EQ(replyScript(2, std::string("a\xFF"
                                         "b")),
              R"(window.__KV__&&window.__KV__.receive({"id":2,"value":"a\ufffdb"});)");
    // Event names and object keys are repaired as well as values. The \xC3 here is the start of a
    // two-byte character that the text ends before finishing.
    EXPECT_EQ(eventScript("bad\xC3", json{{"k\xE9y", "v"}}),
              R"(window.__KV__&&window.__KV__.receive({"event":"bad\ufffd","payload":{"k\ufffdy":"v"}});)");
}

TEST(PageScripts, TheScriptGoesRightAfterTheHeadTag) {
    struct Case {
        std::string html;
        std::string expected;
    };
    // Tags are matched in any case, and the script goes after the closing '>', behind any
    // attributes. With no complete tag, as in "<head" without its '>', it goes in front of
    // everything.
    Case const cases[] = {
        {"<html><head><title>x</title></head></html>",
         "<html><head><script>S</script><title>x</title></head></html>"},
        {"<HTML><HEAD lang=\"en\"><TITLE>x</TITLE>",
         "<HTML><HEAD lang=\"en\"><script>S</script><TITLE>x</TITLE>"},
        // A tag that merely begins with the letters counts too.
        {"<body><header>top</header>", "<body><header><script>S</script>top</header>"},
        {"<p>no head here</p>", "<script>S</script><p>no head here</p>"},
        {"<head", "<script>S</script><head"},
        {"<hea>", "<script>S</script><hea>"},
        {"", "<script>S</script>"},
    };
    for (Case const& c : cases) EXPECT_EQ(withScript(c.html, "S"), c.expected) << c.html;
}

TEST(PageScripts, TheBridgeScriptKeepsToItsContract) {
    std::string_view const script = hostScript();
    // The early return keeps a second run of the script from replacing a bridge that is already
    // set up.
    EXPECT_NE(script.find("if (window.__KV__) return;"), std::string_view::npos);
    EXPECT_NE(script.find("setTimeout(flush, 10)"), std::string_view::npos);
    EXPECT_NE(script.find("Object.freeze"), std::string_view::npos);
    // HTML ends a script element at the first such text, even inside a string or a comment, and
    // the rest would show up as page content.
    EXPECT_EQ(script.find("</script"), std::string_view::npos)
        << "the script is also written into the page's HTML";
}
