#include <gtest/gtest.h>

#include "AnnouncementFeedFixtures.h"
#include "KORVELAnnouncements/AnnouncementCanonicaliser.h"
#include "KORVELAnnouncements/AnnouncementVerificationError.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {

TEST(AnnouncementCanonicaliser, WritesTheGoldenBytes) {
    const std::string document = R"({ "signature":{"algorithm":"Ed25519","keyID":"k","value":")" + test::signatureValue() +
                                 R"("}, "schemaVersion":1.0, "generatedAt":"2025-01-01T00:00:00Z", )"
                                 R"("items":[{"title":"caf\u00e9 \/x\t\u0008","revision":1e0,"id":"a","publishedAt":"2025-01-01T00:00:00Z","expiresAt":null}], )"
                                 R"("feedRevision":7 })";
    const std::string expected = R"({"feedRevision":7,"generatedAt":"2025-01-01T00:00:00Z","items":[{"expiresAt":null,"id":"a",)"
                                 R"("publishedAt":"2025-01-01T00:00:00Z","revision":1,"title":"caf)"
                                 "\xC3\xA9"
                                 R"( /x\t\u0008"}],"schemaVersion":1})";
    EXPECT_EQ(AnnouncementCanonicaliser::canonicalBytes(document), expected);
}

TEST(AnnouncementCanonicaliser, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    struct Case { std::string json; std::string written; };
    const Case cases[] = {
        {R"("a\"b")", R"("a\"b")"},
        {R"("a\\b")", R"("a\\b")"},
        {R"("\n\r\t")", R"("\n\r\t")"},
        {R"("\b\f\u0000\u001F")", R"("\u0008\u000c\u0000\u001f")"},
        {R"("\u007f \u2028 \/")", "\"\x7F \xE2\x80\xA8 /\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"({"b":1,"a":[3,2,{"é":null,"z":true,"Z":false}]})", "{\"a\":[3,2,{\"Z\":false,\"z\":true,\"\xC3\xA9\":null}],\"b\":1}"},
        {R"({"n":-5,"m":-0.0,"e":2.5e2})", R"({"e":250,"m":0,"n":-5})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnnouncementCanonicaliser::canonicalText(readJSON(c.json)), c.written) << c.json;
    }
    // Only the top-level signature is left out.
    EXPECT_EQ(AnnouncementCanonicaliser::canonicalBytes(R"({"a":{"signature":1},"signature":null})"), R"({"a":{"signature":1}})");
}

TEST(AnnouncementCanonicaliser, RefusesWhatItCannotWriteAndPassesReaderErrorsOn) {
    const auto failed = AnnouncementVerificationError::of(AnnouncementVerificationError::Kind::canonicalisationFailed);
    for (const char* text : {"[]", R"({"a":1.5})", R"({"a":[1e19]})", R"({"a":18446744073709551615})"}) {
        EXPECT_EQ(test::thrownError<AnnouncementVerificationError>([&] { AnnouncementCanonicaliser::canonicalBytes(text); }), failed) << text;
    }
    EXPECT_EQ(failed.description(), "manifest could not be canonicalised");
    for (const char* text : {"5", "", "{", R"({"a":1,"a":2})"}) {
        EXPECT_TRUE(test::thrownError<JSONReaderError>([&] { AnnouncementCanonicaliser::canonicalBytes(text); })) << text;
    }
    // Deep nesting is written without recursion.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(AnnouncementCanonicaliser::canonicalBytes(deep), deep);
}

}  // namespace korvel
