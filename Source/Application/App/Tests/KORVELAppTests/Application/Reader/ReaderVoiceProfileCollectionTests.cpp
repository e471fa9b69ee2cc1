/*
 * Tests the stored form of a collection of voice profiles: JSON bytes with a schema version.
 * Writing is pinned down to the exact text, and reading the written bytes must give the same
 * profiles back. Reading tolerates unknown keys but throws when a required part is absent or has
 * the wrong type.
 */
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "Reader/ReaderVoiceProfile.h"

namespace korvel {
namespace {

// The codec works on byte vectors; this and the next helper convert to and from strings so that
// the JSON can be written and compared as text.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

// Parsed from lower-case digits, while the written JSON below carries the same identifier in upper
// case.
const UUID evening = *UUID::parse("6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b");

TEST(ReaderVoiceProfileCollectionTests, WritesCompactSortedJSONWithShortestNumbers) {
    const std::vector<ReaderVoiceProfile> profiles{{evening, "Evening", "gmw/en-US", 0.5F, 1.0F, 1.0F},
                                                   {UUID::random(), "Quiet", "gmw/en-GB", 0.1F, 2.0F, 0.0F}};
    // Encodes just the profile with the fixed identifier, since the random one of the second could
    // not appear in an exact expected text.
    const std::string written = text(ReaderVoiceProfileCollection::encode({profiles[0]}));
    EXPECT_EQ(written,
              "{\"profiles\":[{\"id\":\"6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B\",\"name\":\"Evening\",\"pitch\":1,\"rate\":0.5,"
              "\"voiceIdentifier\":\"gmw/en-US\",\"volume\":1}],\"schemaVersion\":1}");
    EXPECT_EQ(text(ReaderVoiceProfileCollection::encode({})), "{\"profiles\":[],\"schemaVersion\":1}");
    // Widened to double, 0.1F would print as 0.10000000149011612. The short form must still read
    // back as the same float, which the round trip below confirms.
    EXPECT_NE(text(ReaderVoiceProfileCollection::encode(profiles)).find("\"rate\":0.1,"), std::string::npos);
    EXPECT_EQ(ReaderVoiceProfileCollection::decode(ReaderVoiceProfileCollection::encode(profiles)), profiles);
}

TEST(ReaderVoiceProfileCollectionTests, ReadsOnlyCompleteSchemaOneCollections) {
    // Carries an extra "colour" key, and the collection around it an "extra" one; both must be
    // ignored.
    const std::string profile =
        "{\"id\":\"6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B\",\"name\":\"Evening\",\"pitch\":1,\"rate\":0.5,\"voiceIdentifier\":\"v\","
        "\"volume\":1,\"colour\":\"red\"}";
    const auto decoded = ReaderVoiceProfileCollection::decode(bytes("{\"extra\":true,\"profiles\":[" + profile + "],\"schemaVersion\":1}"));
    ASSERT_EQ(decoded.size(), 1U);
    EXPECT_EQ(decoded[0].id, evening);
    EXPECT_EQ(decoded[0].volume, 1.0F);

    // In turn: an unsupported version, a missing version, missing profiles, an object in place of
    // the list, the version as a string, a profile without its volume, text that is not JSON, and
    // no bytes at all.
    const std::vector<std::string> refused{
        std::string("{\"profiles\":[],\"schemaVersion\":2}"),
        std::string("{\"profiles\":[]}"),
        std::string("{\"schemaVersion\":1}"),
        std::string("{\"profiles\":{},\"schemaVersion\":1}"),
        std::string("{\"profiles\":[],\"schemaVersion\":\"1\"}"),
        std::string("{\"profiles\":[{\"id\":\"6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B\",\"name\":\"Evening\",\"pitch\":1,\"rate\":0.5,"
        "\"voiceIdentifier\":\"v\"}],\"schemaVersion\":1}"),
        std::string("not json"),
        std::string(""),
    };
    for (const std::string& bad : refused) {
        // Accepts any standard exception, so the test does not fix which type reports which
        // failure.
        EXPECT_THROW((void)ReaderVoiceProfileCollection::decode(bytes(bad)), std::exception) << bad;
    }
}

}  // namespace
}  // namespace korvel
