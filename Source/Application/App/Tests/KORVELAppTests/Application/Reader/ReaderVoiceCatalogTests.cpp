/*
 * Tests how a list of voices becomes a catalogue: duplicates dropped, voices sorted and grouped by
 * quality, and one recommended for a locale. The recommendation depends on the sorted order,
 * because when no voice fits the region the first suitable one in that order is taken. The last
 * test pins the strings of the quality values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Reader/ReaderVoiceCatalog.h"

namespace korvel {
namespace {

using Q = ReaderVoiceQuality;

// Three voices whose input order differs from the sorted one. Thomas is premium and so leads,
// although "fr" sorts after "en".
const ReaderVoice zoe{"voice.zoe", "Zoe", "en-US", Q::standard};
const ReaderVoice thomas{"voice.thomas", "Thomas", "fr-FR", Q::premium};
const ReaderVoice karen{"voice.karen", "Karen", "en-AU", Q::standard};

std::vector<std::string> names(const std::vector<ReaderVoice>& voices) {
    std::vector<std::string> result;
    for (const ReaderVoice& voice : voices) result.push_back(voice.name);
    return result;
}

TEST(ReaderVoiceCatalogTests, OrdersByQualityLanguageAndNameKeepingTheFirstOfEachIdentifier) {
    // Shares the identifier of zoe under another name, so the result shows which of the two was
    // kept.
    ReaderVoice copy = zoe;
    copy.name = "Zoe again";
    // Premium comes before standard, and within standard "en-AU" comes before "en-US", which gives
    // Thomas, Karen, Zoe.
    const ReaderVoiceCatalog catalog = ReaderVoiceCatalog::make({zoe, thomas, copy, karen}, "en_US");
    EXPECT_EQ(names(catalog.voices), (std::vector<std::string>{"Thomas", "Karen", "Zoe"}));
    ASSERT_EQ(catalog.groups.size(), 2U);
    EXPECT_EQ(names(catalog.groups.at(Q::premium)), (std::vector<std::string>{"Thomas"}));
    EXPECT_EQ(names(catalog.groups.at(Q::standard)), (std::vector<std::string>{"Karen", "Zoe"}));
    // A quality without voices has no entry in the map, so a reader of groups must check before
    // using at().
    EXPECT_FALSE(catalog.groups.contains(Q::enhanced));
    // The lookup returns a pointer, null for an unknown identifier, hence the assertion before the
    // dereference.
    ASSERT_NE(catalog.voice("voice.zoe"), nullptr);
    EXPECT_EQ(catalog.voice("voice.zoe")->name, "Zoe");
    EXPECT_EQ(catalog.voice("voice.none"), nullptr);
    // The voice of the locale's region ahead of the first English one.
    EXPECT_EQ(catalog.recommendedVoice, zoe);

    // Names within one language by the standard comparison: case ignored, numbers by value;
    // voices that still compare equal keep their order.
    const ReaderVoice a{"a", "voice 10", "en-GB", Q::enhanced};
    const ReaderVoice b{"b", "Voice 9", "en-GB", Q::enhanced};
    const ReaderVoice c{"c", "voice 9", "en-GB", Q::enhanced};
    // The input order is a, c, b. The 10 in a sorts after 9, and c stays ahead of b because their
    // names differ in case alone.
    EXPECT_EQ(names(ReaderVoiceCatalog::make({a, c, b}, "en_US").voices), (std::vector<std::string>{"voice 9", "Voice 9", "voice 10"}));
}

TEST(ReaderVoiceCatalogTests, RecommendsTheVoiceOfTheLocalesRegionElseTheFirstOfItsLanguage) {
    struct Row {
        const char* locale;
        std::vector<ReaderVoice> voices;
        std::optional<std::string> recommended;
    };
    // Together with the two voices below, this covers other spellings of a language tag: no region
    // at all, a three-letter language, and an underscore with a lower-case region.
    const ReaderVoice english{"voice.en", "Plain", "en", Q::standard};
    const ReaderVoice eng{"voice.eng", "Alpha", "eng-US", Q::premium};
    const ReaderVoice british{"voice.gb", "Briton", "en_gb", Q::standard};
    // For en_NZ the choice is Karen, since "en-AU" sorts ahead of "en-US". For en_GB the plain
    // "en" voice wins over "eng-US", even though the latter is premium and sorts first. Where the
    // locale names no language, or no voice speaks it, the first voice of the catalogue is taken:
    // Thomas for "_US", for the empty locale and for en_US when he is alone.
    const std::vector<Row> rows{
        // The region first, whatever the catalogue order.
        {"en_US", {zoe, thomas, karen}, "Zoe"},
        {"en_US_POSIX", {zoe, thomas, karen}, "Zoe"},
        {"en_AU", {zoe, thomas, karen}, "Karen"},
        {"EN_gb", {zoe, british, karen}, "Briton"},
        // No voice of the region: the first of the language.
        {"en_NZ", {zoe, thomas, karen}, "Karen"},
        {"en_US", {thomas}, "Thomas"},
        {"en", {english, thomas}, "Plain"},
        {"en_GB", {eng, english}, "Plain"},
        {"en_US", {eng}, "Alpha"},
        {"_US", {zoe, thomas, karen}, "Thomas"},
        {"", {zoe, thomas, karen}, "Thomas"},
        {"fr_CA", {zoe, thomas, karen}, "Thomas"},
        {"en_US", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        const ReaderVoiceCatalog catalog = ReaderVoiceCatalog::make(row.voices, row.locale);
        if (row.recommended) {
            ASSERT_TRUE(catalog.recommendedVoice);
            EXPECT_EQ(catalog.recommendedVoice->name, *row.recommended);
        } else {
            EXPECT_FALSE(catalog.recommendedVoice);
        }
    }
    // Without voices the result equals a default-constructed catalogue, whatever the locale asked
    // for.
    EXPECT_EQ(ReaderVoiceCatalog::make({}, "en_US"), ReaderVoiceCatalog{});
}

TEST(ReaderVoiceCatalogTests, QualitiesHaveRawValuesAndDisplayWords) {
    EXPECT_EQ(rawValue(Q::premium), "premium");
    EXPECT_EQ(rawValue(Q::enhanced), "enhanced");
    EXPECT_EQ(rawValue(Q::standard), "standard");
    EXPECT_EQ(displayWord(Q::premium), "Premium");
    EXPECT_EQ(displayWord(Q::enhanced), "Enhanced");
    EXPECT_EQ(displayWord(Q::standard), "Standard");
}

}  // namespace
}  // namespace korvel
