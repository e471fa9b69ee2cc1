/*
 * Tests the rules for a collection of voice profiles and the JSON form of a single profile. Each
 * row of the main table validates a list and compares the error kind, if any, with the expected
 * one. The rows start from a valid profile and change what they need, so the expected error can be
 * tied to one rule.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Reader/ReaderVoiceProfileError.h"
#include "Reader/ReaderVoiceProfilePolicy.h"

namespace korvel {
namespace {

using Case = ReaderVoiceProfileError::Case;

// Valid as long as the name is. The random identifier keeps two profiles in one list from clashing
// unless a test makes them.
ReaderVoiceProfile profile(std::string name) { return {UUID::random(), std::move(name), "voice.en", 0.5F, 1.0F, 1.0F}; }

// Turns the thrown error into a value, empty when validation passes, so that a row can state
// either outcome. Exceptions of other types are not caught and fail the test.
std::optional<Case> failureOf(const std::vector<ReaderVoiceProfile>& profiles) {
    try {
        ReaderVoiceProfilePolicy::validate(profiles);
        return std::nullopt;
    } catch (const ReaderVoiceProfileError& error) {
        return error.kind();
    }
}

TEST(ReaderVoiceProfilePolicyTests, ACollectionFailsWithTheFirstRuleBroken) {
    // Applies one change to a valid profile and returns it as a list of one.
    const auto with = [](auto change) {
        ReaderVoiceProfile p = profile("Evening");
        change(p);
        return std::vector{p};
    };
    // Comparisons with NaN are false, so a check of the form "below the minimum or above the
    // maximum" would let it through. The NaN row requires it to be refused.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    ReaderVoiceProfile first = profile(" bad ");
    ReaderVoiceProfile second = profile("Fine");
    // The pair now breaks two rules, a shared identifier and the padded name " bad ". The expected
    // duplicateIdentifier shows that identifiers are checked ahead of names.
    second.id = first.id;
    struct Row {
        const char* name;
        std::vector<ReaderVoiceProfile> profiles;
        std::optional<Case> error;
    };
    // Limits are tested on both sides: a name of 80 characters passes and 81 fails, a voice
    // identifier of 512 passes and 513 fails. Names that differ only in case count as duplicates.
    const std::vector<Row> rows{
        {"empty", {}, std::nullopt},
        {"shared id before a bad name", {first, second}, Case::duplicateIdentifier},
        {"blank name", {profile("   ")}, Case::invalidName},
        {"trailing space", {profile("Evening ")}, Case::invalidName},
        {"81 characters", {profile(std::string(81, 'n'))}, Case::invalidName},
        {"80 characters", {profile(std::string(80, 'n'))}, std::nullopt},
        {"tab", {profile("Eve\tning")}, Case::invalidName},
        {"zero-width", {profile("Eve\u200Bning")}, Case::invalidName},
        {"empty voice", with([](auto& p) { p.voiceIdentifier.clear(); }), Case::invalidVoiceIdentifier},
        {"voice of 513", with([](auto& p) { p.voiceIdentifier = std::string(513, 'v'); }), Case::invalidVoiceIdentifier},
        {"voice of 512", with([](auto& p) { p.voiceIdentifier = std::string(512, 'v'); }), std::nullopt},
        {"edges", with([](auto& p) {
             // These three values lie exactly on their limits and must pass; the rows for 0.09,
             // 2.01 and -0.01 step just outside them.
             p.rate = 0.1F;
             p.pitch = 2.0F;
             p.volume = 0.0F;
         }), std::nullopt},
        {"rate 0.09", with([](auto& p) { p.rate = 0.09F; }), Case::invalidPlaybackValues},
        {"pitch 2.01", with([](auto& p) { p.pitch = 2.01F; }), Case::invalidPlaybackValues},
        {"volume -0.01", with([](auto& p) { p.volume = -0.01F; }), Case::invalidPlaybackValues},
        {"NaN", with([=](auto& p) { p.rate = nan; }), Case::invalidPlaybackValues},
        {"names equal but for case", {profile("Evening"), profile("EVENING")}, Case::duplicateName},
    };
    for (const Row& row : rows) EXPECT_EQ(failureOf(row.profiles), row.error) << row.name;

    // validatedName trims the spaces around a name, whereas validate refuses a stored name that
    // still has them, as the "trailing space" row shows. Names therefore need to go through
    // validatedName before they are stored.
    EXPECT_EQ(ReaderVoiceProfilePolicy::validatedName("  Evening  "), "Evening");
    EXPECT_EQ(ReaderVoiceProfileError(Case::invalidName).description(), "Profile names must contain 1–80 characters and no control characters.");
}

TEST(ReaderVoiceProfilePolicyTests, AProfileReadsBackFromItsJSONForm) {
    ReaderVoiceProfile stored = profile("Evening");
    stored.rate = 0.1F;
    stored.volume = 0.7F;
    const JSON json = toJSON(stored);
    EXPECT_EQ(json.at("id"), stored.id.uuidString());
    // The float is written with the fewest digits that identify it, not as its longer double
    // expansion.
    EXPECT_EQ(json.at("rate").dump(), "0.1");
    EXPECT_EQ(json.at("volume").dump(), "0.7");
    EXPECT_EQ(decodeJSON<ReaderVoiceProfile>(json), stored);
    JSON missing = json;
    // A missing field is an error; no default volume is filled in.
    missing.erase("volume");
    EXPECT_THROW(decodeJSON<ReaderVoiceProfile>(missing), DecodingError);
}

}  // namespace
}  // namespace korvel
