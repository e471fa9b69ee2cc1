/*
 * Checks the identity and JSON form of a companion model choice, which names either a local model
 * by id and revision or a provider model by connection and model id. The selection key, equality
 * and hash must agree on which choices are the same, and encoding followed by decoding must give
 * the choice back. The last test covers the option that wraps a choice with a title and a kind for
 * display.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionModelOption.h"

namespace korvel {
namespace {

TEST(CompanionModelChoiceTests, SelectionKeysTellEveryChoiceApart) {
    const UUID connection = *UUID::parse("0f8e6a2c-3b1d-4e5f-9a7b-c6d5e4f3a2b1");
    const UUID other = *UUID::parse("11111111-2222-4333-8444-555555555555");
    struct Case {
        CompanionModelChoice choice;
        std::string key;
    };
    // The number in a local key is the byte length of the id. Without it, id "a:b" with revision
    // "c" and id "a" with revision "b:c" would both end in "a:b:c"; the prefixes 3 and 1 keep them
    // apart. A provider key needs no length, since a UUID has a fixed size and contains no colon.
    const Case cases[] = {
        {CompanionModelChoice::local("CM-abc", "main"), "local:6:CM-abc:main"},
        {CompanionModelChoice::local("a:b", "c"), "local:3:a:b:c"},
        {CompanionModelChoice::local("a", "b:c"), "local:1:a:b:c"},
        // Bytes, not characters.
        {CompanionModelChoice::local("\u00E9", "r"), "local:2:\u00E9:r"},
        {CompanionModelChoice::provider(connection, "gpt-4o"), "provider:0F8E6A2C-3B1D-4E5F-9A7B-C6D5E4F3A2B1:gpt-4o"},
        {CompanionModelChoice::provider(other, "gpt-4o"), "provider:11111111-2222-4333-8444-555555555555:gpt-4o"},
    };
    std::unordered_set<std::string> keys;
    std::unordered_set<CompanionModelChoice> choices;
    for (const Case& c : cases) {
        EXPECT_EQ(c.choice.selectionID(), c.key);
        keys.insert(c.choice.selectionID());
        choices.insert(c.choice);
        // Equal choices hash alike, so a set finds the copy.
        EXPECT_EQ(choices.count(CompanionModelChoice(c.choice)), 1U) << c.key;
    }
    // A collision between two cases would leave the set smaller than the table.
    EXPECT_EQ(keys.size(), std::size(cases));
    EXPECT_EQ(choices.size(), std::size(cases));
}

TEST(CompanionModelChoiceTests, DecodingNeedsExactlyOneCaseKeyAndItsTwoFields) {
    struct Case {
        const char* json;
        std::optional<CompanionModelChoice> decoded;  // none: the decoding fails
        const char* error = nullptr;                  // the failure's detail, where it matters
    };
    // Having no known case key and having both give the same detail. Unknown keys beside a known
    // one are ignored, so the first case with its extra "x" still decodes, while an object holding
    // only "x" fails.
    const char* const oneKey = "Invalid number of keys found, expected one.";
    const Case cases[] = {
        {R"({"local":{"id":"a","revision":"b"},"x":1})", CompanionModelChoice::local("a", "b")},
        {R"({"local":{"id":"a","revision":"b","extra":true}})", CompanionModelChoice::local("a", "b")},
        // The identifier rule is the readers' to apply.
        {R"({"local":{"id":"a\u200Bb","revision":"b"}})", CompanionModelChoice::local("a\u200Bb", "b")},
        {R"({"provider":{"connectionID":"0f8e6a2c-3b1d-4e5f-9a7b-c6d5e4f3a2b1","modelID":"m"}})",
         CompanionModelChoice::provider(*UUID::parse("0F8E6A2C-3B1D-4E5F-9A7B-C6D5E4F3A2B1"), "m")},
        {R"({"local":{"id":"a","revision":"b"},"provider":{"connectionID":"0f8e6a2c-3b1d-4e5f-9a7b-c6d5e4f3a2b1","modelID":"m"}})",
         std::nullopt, oneKey},
        {R"({})", std::nullopt, oneKey},
        {R"({"x":{"id":"a","revision":"b"}})", std::nullopt, oneKey},
        {R"({"local":{"id":"a"}})", std::nullopt},
        {R"({"local":{"id":"a","revision":7}})", std::nullopt},
        {R"({"provider":{"connectionID":"x","modelID":"m"}})", std::nullopt},
    };
    for (const Case& c : cases) {
        try {
            const CompanionModelChoice choice = decodeJSONText<CompanionModelChoice>(c.json);
            // A case that should fail but decodes is caught here too, because its expected value
            // is empty and differs from any decoded choice.
            EXPECT_EQ(std::optional(choice), c.decoded) << c.json;
        } catch (const DecodingError& error) {
            EXPECT_FALSE(c.decoded) << c.json << ": " << error.debugDescription();
            if (c.error != nullptr) {
                // Cases without a detail only have to throw a DecodingError; the kind and the path
                // prefix are compared just for those that name one.
                EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch) << c.json;
                EXPECT_EQ(error.debugDescription(), std::string("<root>: ") + c.error) << c.json;
            }
        }
    }
}

TEST(CompanionModelChoiceTests, EncodesOneCaseObjectThatReadsBack) {
    const UUID connection = *UUID::parse("0f8e6a2c-3b1d-4e5f-9a7b-c6d5e4f3a2b1");
    EXPECT_EQ(toJSON(CompanionModelChoice::local("CM-abc", "main")).dump(), R"({"local":{"id":"CM-abc","revision":"main"}})");
    const CompanionModelChoice provider = CompanionModelChoice::provider(connection, "gpt-4o");
    // The connection was parsed from lower case but is written in upper case, so text comparisons
    // must expect the upper-case form.
    EXPECT_EQ(toJSON(provider).dump(), R"({"provider":{"connectionID":"0F8E6A2C-3B1D-4E5F-9A7B-C6D5E4F3A2B1","modelID":"gpt-4o"}})");
    EXPECT_EQ(decodeJSONText<CompanionModelChoice>(toJSON(provider).dump()), provider);
}

TEST(CompanionModelOptionTests, TheChoiceIsTheIdentityAndTheKindHasItsRawValue) {
    const CompanionModelOption local{CompanionModelChoice::local("m", "r"), "Local \u00B7 M", CompanionModelOption::Kind::local};
    CompanionModelOption renamed = local;
    renamed.title = "Local \u00B7 Renamed";
    // The id ignores the title, so a renamed option keeps its selection, while equality does
    // include the title and notices the change.
    EXPECT_EQ(renamed.id(), local.id());
    EXPECT_NE(renamed, local);
    EXPECT_EQ(rawValue(CompanionModelOption::Kind::local), "Local");
    EXPECT_EQ(rawValue(CompanionModelOption::Kind::client), "Client");
    // The kind hashes as its raw text, so changing a raw value also changes the hash.
    EXPECT_EQ(std::hash<CompanionModelOption::Kind>()(CompanionModelOption::Kind::client), std::hash<std::string_view>()("Client"));
}

}  // namespace
}  // namespace korvel
