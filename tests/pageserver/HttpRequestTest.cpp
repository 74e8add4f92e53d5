#include <gtest/gtest.h>

#include <string>

#include "HttpRequest.h"

namespace {

using kv::pageserver::maxBodyBytes;
using kv::pageserver::maxHeadBytes;
using kv::pageserver::queryValue;
using kv::pageserver::readRequestHead;
using Status = kv::pageserver::RequestHead::Status;

TEST(HttpRequest, ReadsWhatABrowserSends) {
    std::string const get = "GET /assets/index-1a.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
    auto head = readRequestHead(get + "GET / HTTP/1.1\r\n");
    EXPECT_EQ(head.status, Status::complete);
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.path, "/assets/index-1a.js");
    EXPECT_EQ(head.query, "");
    EXPECT_EQ(head.contentLength, 0u);
    EXPECT_EQ(head.headBytes, get.size());

    head = readRequestHead("POST /kv/post?page=ab1&x=2 HTTP/1.1\r\ncontent-LENGTH:  12 \r\n\r\n[{\"id\":1}]");
    EXPECT_EQ(head.status, Status::complete);
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.path, "/kv/post");
    EXPECT_EQ(head.query, "page=ab1&x=2");
    EXPECT_EQ(head.contentLength, 12u);

    head = readRequestHead(
        "GET / HTTP/1.1\r\nhost: 127.0.0.1:8\r\nORIGIN: http://127.0.0.1:8\r\n"
        "Cookie: a=1; kv_page_8=t\r\n\r\n");
    EXPECT_EQ(head.host, "127.0.0.1:8");
    EXPECT_EQ(head.origin, "http://127.0.0.1:8");
    EXPECT_EQ(head.cookie, "a=1; kv_page_8=t");
}

TEST(HttpRequest, WaitsForTheWholeHeadAndRefusesWhatItDoesNotServe) {
    struct Case {
        char const* what;
        std::string text;
        Status status;
    } const cases[] = {
        {"no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", Status::incomplete},
        {"nothing yet", "", Status::incomplete},
        {"a head that never ends", std::string(maxHeadBytes + 1, 'a'), Status::bad},
        {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Status::bad},
        {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8\r\nHost: evil.example\r\n\r\n", Status::bad},
        {"two origins", "GET / HTTP/1.1\r\nOrigin: a\r\norigin: b\r\n\r\n", Status::bad},
        {"two cookie headers", "GET / HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n", Status::bad},
        {"a length with letters", "POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", Status::bad},
        {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Status::bad},
        {"an empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Status::bad},
        {"a body too large",
         "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(maxBodyBytes + 1) + "\r\n\r\n", Status::bad},
        {"no version", "GET /\r\n\r\n", Status::bad},
        {"a full address as target", "GET http://x/ HTTP/1.1\r\n\r\n", Status::bad},
        {"not HTTP", "GET / SPDY/3\r\n\r\n", Status::bad},
        {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", Status::bad},
        {"a header without a name", "GET / HTTP/1.1\r\n: x\r\n\r\n", Status::bad},
        {"the largest body",
         "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(maxBodyBytes) + "\r\n\r\n", Status::complete},
    };
    for (Case const& test : cases) EXPECT_EQ(readRequestHead(test.text).status, test.status) << test.what;
}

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
