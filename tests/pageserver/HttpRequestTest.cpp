// The page server's readers of query and cookie texts. Whole requests are judged where
// they arrive: LoopbackHttpServerTest.

#include <gtest/gtest.h>

#include <string>

#include "HttpRequest.h"

namespace {

using kv::pageserver::queryValue;

TEST(HttpRequest, FindsAQueryValueByItsWholeName) {
    EXPECT_EQ(queryValue("page=ab&x=1", "page"), "ab");
    EXPECT_EQ(queryValue("x=1&page=cd", "page"), "cd");
    EXPECT_EQ(queryValue("pager=1&apage=2", "page"), "");
    EXPECT_EQ(queryValue("page", "page"), "");
    EXPECT_EQ(queryValue("", "page"), "");
}

TEST(HttpRequest, FindsACookieByItsWholeName) {
    using kv::pageserver::cookieValue;
    EXPECT_EQ(cookieValue("kv_page_8=t", "kv_page_8"), "t");
    EXPECT_EQ(cookieValue("a=1;  kv_page_8=t ; b=2", "kv_page_8"), "t");
    EXPECT_EQ(cookieValue("kv_page_80=t; xkv_page_8=u", "kv_page_8"), "");
    EXPECT_EQ(cookieValue("kv_page_8", "kv_page_8"), "");
    EXPECT_EQ(cookieValue("", "kv_page_8"), "");
}

}  // namespace
