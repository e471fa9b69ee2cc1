/*
 * Checks that a provider target and a request identity survive JSON and compare as intended. The
 * target compares text by Unicode canonical equivalence, while the identity is shown to keep base
 * URLs that differ only in letter case apart.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "KORVELCore/Sessions/KORVELProviderTarget.h"

using namespace korvel;

TEST(KORVELProviderTarget, OptionalVersionAndEquality) {
    const JSON json = readJSON(R"({"connectionID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","modelID":"gpt-x"})");
    const auto target = decodeJSON<KORVELProviderTarget>(json);
    EXPECT_FALSE(toJSON(target).contains("configurationVersion"));
    // The lower-case UUID read above is written back in upper case, so the output differs from the
    // input text although both name the same connection.
    EXPECT_EQ(toJSON(target)["connectionID"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(decodeJSON<KORVELProviderTarget>(toJSON(target)), target);
    auto versioned = target;
    versioned.configurationVersion = UUID::random();
    EXPECT_NE(target, versioned);
    EXPECT_THROW(decodeJSON<KORVELProviderTarget>(readJSON(R"({"connectionID":"nope","modelID":"m"})")), DecodingError);
    auto composed = target;
    composed.modelID = "caf\u00e9";
    auto decomposed = target;
    decomposed.modelID = "cafe\u0301";
    // U+00E9 and e plus U+0301 are different bytes but one text. Equal targets must also hash
    // alike, or unordered containers would miss them.
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<KORVELProviderTarget>()(composed), std::hash<KORVELProviderTarget>()(decomposed));
}

TEST(KORVELProviderRequestIdentity, RequiresItsOwnVersionAndComparesTextExactly) {
    KORVELProviderRequestIdentity identity{{UUID::random(), "m", UUID::random()}, UUID::random(), "Home", "http://localhost:8080/v1",
                                           "Chat Completions"};
    JSON json = toJSON(identity);
    EXPECT_EQ(decodeJSON<KORVELProviderRequestIdentity>(json), identity);
    // The target inside the identity carries a version too, yet it does not stand in for this
    // top-level key.
    json.erase("configurationVersion");
    EXPECT_THROW(decodeJSON<KORVELProviderRequestIdentity>(json), DecodingError);
    auto upper = identity;
    upper.baseURL = "HTTP://localhost:8080/v1";
    EXPECT_NE(identity, upper);
    std::unordered_set<KORVELProviderRequestIdentity> seen{identity};
    EXPECT_TRUE(seen.contains(identity));
    EXPECT_FALSE(seen.contains(upper));
}
