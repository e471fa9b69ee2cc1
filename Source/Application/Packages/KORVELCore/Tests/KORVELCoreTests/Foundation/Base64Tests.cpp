/*
 * Checks that Base64 encoding and decoding undo each other, and that decoding yields no value for
 * text the encoder would not write.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/Base64.h"

using namespace korvel;

namespace {
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }
}  // namespace

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string_view plain;
        std::string_view encoded;
    };
    // The last pair reaches both symbols outside letters and digits: FB FF splits into the six-bit
    // groups 62, 63 and 60, written + / 8 with one pad.
    constexpr Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encoded(bytesOf(c.plain)), c.encoded);
        EXPECT_EQ(base64Decoded(c.encoded), bytesOf(c.plain)) << c.encoded;
    }
    std::vector<std::uint8_t> every(256);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64Decoded(base64Encoded(every)), every);
}

TEST(Base64, RefusesTextThatIsNotCanonical) {
    // Zh== and Zm9= have the right length and padding but leave stray bits set: h is 33, so its
    // low four bits are 0001 where zeros belong.
    for (std::string_view text : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "====", "=Zg=", "Zm=v", "Zg==Zg==", "Zm9v\n", "Zm 9",
                                  "Zm9v-_==", "Zm9\xC3\xA9"}) {
        EXPECT_EQ(base64Decoded(text), std::nullopt) << text;
    }
}
