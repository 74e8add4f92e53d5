/*
 * Checks a transport that answers https requests from a local folder. Host, port, query and
 * fragment play no part in finding the file; the path is percent-decoded and must then name a file
 * inside the folder. A refusal has an empty body and an error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "TempFolder.h"
#include "kv/feed/FolderTransport.h"

namespace {

using kv::test::byteVector;

TEST(FolderTransport, ServesOnlyPlainPathsInsideItsFolder) {
    kv::test::TempFolder folder;
    kv::test::writeFile(folder / "feed/presets/My Tone.kvpreset", "tone");
    kv::test::writeFile(folder / "feed/index.json", "{}");
    kv::test::writeFile(folder / "feed/ten.bin", "0123456789");
    // Really exists one level above the served folder, so the climbing addresses fail because they
    // are refused and not because nothing is there.
    kv::test::writeFile(folder / "secret.txt", "outside");
    // Would be found if "a%00.json" were decoded and then cut at the zero byte.
    kv::test::writeFile(folder / "feed/a", "cut at the zero byte");
    kv::test::writeFile(folder / "feed/a\x7f", "a control byte in the name");
    kv::feed::Transport const transport = kv::feed::folderTransport(folder / "feed");

    // Quotes the address as it was asked for, still encoded.
    auto const missing = [](std::string const& url) { return "there is no file at '" + url + "'"; };
    // "%2F" counts as a slash, so "presets%2FMy%20Tone.kvpreset" is found while "..%2Fsecret.txt"
    // is refused: the path is judged after decoding. The limit is inclusive: ten bytes pass at 10,
    // and at 9 there is an error without a partial body.
    struct Case {
        std::string url;
        std::uint64_t maxBytes;
        std::string body, error;
    } const cases[] = {
        {"https://any.example/presets/My%20Tone.kvpreset", 100, "tone", ""},
        {"https://other.example:8443/index.json?at=2", 100, "{}", ""},
        {"https://any.example/index.json#top", 100, "{}", ""},
        {"http://any.example/index.json", 100, "", "only https addresses are fetched"},
        {"HTTPS://any.example/index.json", 100, "", "only https addresses are fetched"},
        {"https:/", 100, "", "only https addresses are fetched"},
        {"https://any.example", 100, "", missing("https://any.example")},
        {"https://any.example/", 100, "", missing("https://any.example/")},
        {"https://any.example/../secret.txt", 100, "", missing("https://any.example/../secret.txt")},
        {"https://any.example/%2E%2E/secret.txt", 100, "", missing("https://any.example/%2E%2E/secret.txt")},
        {"https://any.example/presets%2FMy%20Tone.kvpreset", 100, "tone", ""},
        {"https://any.example/..%2Fsecret.txt", 100, "", missing("https://any.example/..%2Fsecret.txt")},
        {"https://any.example/presets//My%20Tone.kvpreset", 100, "",
         missing("https://any.example/presets//My%20Tone.kvpreset")},
        {"https://any.example/presets%5CMy%20Tone.kvpreset", 100, "",
         missing("https://any.example/presets%5CMy%20Tone.kvpreset")},
        {"https://any.example/a%00.json", 100, "", missing("https://any.example/a%00.json")},
        {"https://any.example/a%0A", 100, "", missing("https://any.example/a%0A")},
        {"https://any.example/a%7F", 100, "", missing("https://any.example/a%7F")},
        {"https://any.example/a%", 100, "", missing("https://any.example/a%")},
        {"https://any.example/presets", 100, "", missing("https://any.example/presets")},
        {"https://any.example/nothing.json", 100, "", missing("https://any.example/nothing.json")},
        {"https://any.example/ten.bin", 10, "0123456789", ""},
        {"https://any.example/ten.bin", 9, "", "it is larger than 9 bytes"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        // The request body has no influence on the answer.
        kv::feed::Response const response = transport({c.url, c.maxBytes, false, "{\"ignored\": true}"});
        EXPECT_EQ(response.error, c.error);
        EXPECT_EQ(response.body, byteVector(c.body));
    }
}

}  // namespace
