/*
 * Checks a small scanner that finds one element by its tag in XML text and returns its attributes
 * as a map. A missing or unfinished element gives nullopt, whereas an element without attributes
 * gives an empty map.
 */
#include <gtest/gtest.h>

#include "kv/app/XmlAttributes.h"

namespace {

using Attributes = std::map<std::string, std::string>;

TEST(XmlAttributes, FindsTheFirstElementOfTheTag) {
    struct Case {
        char const* text;
        char const* tag;
        std::optional<Attributes> attributes;
    };
    // The tag must match whole, so DEVICESETUPX is passed over. The last of two equal attributes
    // wins. &#233; becomes the two UTF-8 bytes c3 a9, while 110000 hex, beyond the last code point
    // 10FFFF, and the empty &#; each become a question mark. An entity without its semicolon stays
    // as it is.
    Case const cases[] = {
        // The older sound card element the audio settings import.
        {"<DEVICESETUP deviceType=\"CoreAudio\" audioDeviceRate=\"48000.0\"/>", "DEVICESETUP",
         Attributes{{"deviceType", "CoreAudio"}, {"audioDeviceRate", "48000.0"}}},
        {"<DEVICESETUPX a=\"1\"/><DEVICESETUP a=\"2\"/>", "DEVICESETUP", Attributes{{"a", "2"}}},
        {"<T\ta = 'x' b=\"y\">", "T", Attributes{{"a", "x"}, {"b", "y"}}},
        {"<T a=\"1\" a=\"2\"/>", "T", Attributes{{"a", "2"}}},
        {"<T a=\"&lt;&gt;&amp;&quot;&apos;\"/>", "T", Attributes{{"a", "<>&\"'"}}},
        {"<T a=\"&#233;&#x1F3B8;&#x110000;&#;\"/>", "T", Attributes{{"a", "\xc3\xa9\xf0\x9f\x8e\xb8??"}}},
        {"<T a=\"x &amp y\"/>", "T", Attributes{{"a", "x &amp y"}}},
        {"<T>", "T", Attributes{}},
        {"<T", "T", std::nullopt},
        {"<T a=\"1\"", "T", std::nullopt},
        {"<T a=\"1", "T", std::nullopt},
        {"<T a=1/>", "T", std::nullopt},
        {"<T a", "T", std::nullopt},
        {"<T ", "T", std::nullopt},
        {"<U a=\"1\"/>", "T", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kv::app::xmlAttributes(c.text, c.tag), c.attributes);
    }
}

}  // namespace
