/*
 * Compares SHA-256 results with known digests, checks that hashing in pieces equals hashing at
 * once, and tests the format check for hexadecimal digests.
 */
#include <gtest/gtest.h>

#include "KORVELPlatform/SHA256.h"

using korvel::SHA256;

TEST(SHA256, KnownDigests) {
    struct Case { std::string_view input; std::string_view digest; };
    constexpr Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(SHA256::hex(c.input), c.digest) << c.input;
}

TEST(SHA256, IncrementalEqualsOneShot) {
    std::string text(100000, 'x');
    // 31 is odd, so the products modulo 256 run through all byte values, including zero and those
    // above 127.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
    SHA256 hash;
    // 977 is 15 * 64 + 17, so the pieces end at shifting places within the 64-byte blocks; substr
    // shortens the last piece to 346 bytes.
    for (std::size_t offset = 0; offset < text.size(); offset += 977) {
        hash.update(std::string_view(text).substr(offset, 977));
    }
    EXPECT_EQ(hash.finalizeHex(), SHA256::hex(text));
}

TEST(SHA256, ValidHexIsLowerCaseAndSixtyFourLong) {
    const std::string good = SHA256::hex("a");
    EXPECT_TRUE(SHA256::isValidHex(good));
    std::string upper = good;
    // The digest of "a" starts with "ca", so only the case changes here and the string stays valid
    // hexadecimal otherwise.
    upper[0] = 'C';
    upper[1] = 'A';
    EXPECT_FALSE(SHA256::isValidHex(upper));
    EXPECT_FALSE(SHA256::isValidHex(good.substr(1)));
    EXPECT_FALSE(SHA256::isValidHex(good + "0"));
}
