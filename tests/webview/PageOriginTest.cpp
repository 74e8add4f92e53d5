/*
 * Pins down where the web view may go and what its page may load. A navigation is judged by its
 * address and by whether a link was followed, and ends in one of three ways: load, open in the
 * browser, or refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "kv/webview/PageOrigin.h"
#include "kv/webview/PageScripts.h"

using namespace kv::webview;

TEST(PageOrigin, OnlyOurPageLoadsAndFollowedHttpsLinksOpenInTheBrowser) {
    struct Case {
        std::string address;
        bool followed;
        Navigation expected;
    };
    // Being followed matters only for https; our own page loads either way. An https address with
    // a user name in it is refused even when followed, and so is plain http on the local machine.
    Case const cases[] = {
        {"korvel://app/", false, Navigation::load},
        {"korvel://app/index.html?x#y", true, Navigation::load},
        {"korvel://other/", false, Navigation::refuse},
        {"korvel:app/", false, Navigation::refuse},
        {"https://example.com/notes", false, Navigation::refuse},
        {"https://example.com/notes", true, Navigation::openInBrowser},
        {"http://127.0.0.1:8080/", true, Navigation::refuse},
        {"http://127.0.0.1:8080/", false, Navigation::refuse},
        {"file:///etc/passwd", true, Navigation::refuse},
        {"javascript:alert(1)", true, Navigation::refuse},
        {"about:blank", false, Navigation::refuse},
        {"data:text/html,<p>x</p>", true, Navigation::refuse},
        {"https://user@example.com/", true, Navigation::refuse},
        {"", true, Navigation::refuse},
    };
    for (Case const& c : cases) EXPECT_EQ(navigationFor(c.address, c.followed), c.expected) << c.address;
}

TEST(PageOrigin, ThePolicyAllowsOnlyThePagesOwnOrigin) {
    std::string const& policy = contentSecurityPolicy();
    // 'self' does not cover a script written into the HTML, so such a script runs only if its hash
    // is listed.
    EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << policy;
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    // Rules out http and https sources alike.
    EXPECT_EQ(policy.find("http"), std::string::npos);
    EXPECT_EQ(policy.find("*"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}
