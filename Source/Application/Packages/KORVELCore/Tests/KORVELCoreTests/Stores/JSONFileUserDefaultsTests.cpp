/*
 * Checks a settings store that keeps its values in one JSON file: what each kind of value looks
 * like there, what reads back as missing, and what happens to a file that cannot be read. Many
 * checks open a second store on the same path, since that one has to load from disk and so shows
 * what was really written. Reads are strict about type, and a value of another kind gives an empty
 * optional instead of a conversion. The last test covers the functions that turn stored reasoning
 * preferences into a presentation.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using Keys = KORVELReasoningPreferenceKeys;

TEST(JSONFileUserDefaults, PersistsAcrossStoresAndReadsTypesStrictly) {
    const auto path = JSONFileUserDefaults::defaultPath();
    {
        JSONFileUserDefaults defaults(path);
        // flag gives a plain false for a missing key, while boolean, used below, keeps missing
        // apart from false.
        EXPECT_FALSE(defaults.flag("missing"));
        defaults.setBoolean(Keys::separatesReasoning, true);
        defaults.setInteger("advanced.manualMaximumOutputTokens", 4096);
        defaults.setText("name", "caf\u00e9");
    }
    JSONFileUserDefaults reopened(path);
    EXPECT_EQ(reopened.boolean(Keys::separatesReasoning), true);
    EXPECT_EQ(reopened.integer("advanced.manualMaximumOutputTokens"), 4096);
    EXPECT_EQ(reopened.text("name"), "caf\u00e9");
    // A number is not taken for a truth value, nor text for a number.
    EXPECT_EQ(reopened.boolean("advanced.manualMaximumOutputTokens"), std::nullopt);
    EXPECT_EQ(reopened.integer("name"), std::nullopt);
    reopened.remove(Keys::separatesReasoning);
    // The new store sees the removal while reopened is still alive, so the change reached the file
    // at once and not on destruction.
    EXPECT_EQ(JSONFileUserDefaults(path).boolean(Keys::separatesReasoning), std::nullopt);
}

TEST(JSONFileUserDefaults, DamagedFileReadsAsEmptyAndIsMovedAsideByTheFirstWrite) {
    test::TemporaryFolder folder;
    const auto path = folder / "defaults.json";
    // In turn: a whole object followed by a stray brace, an empty file, a string cut inside a
    // UTF-8 sequence, valid JSON whose top level is not an object, and an array that never ends.
    const std::string damaged[] = {"{\"korvel.tessary.privateMode.enabled\": true}\n}", "", "{\"a\": \"\xC3\"}", "[]", "[1, 2"};
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes);
        writeFileAtomically(path, bytes);
        // A file already has the name that the damaged one will be moved to, so the move has to
        // replace it.
        test::writeFile(path.string() + ".unreadable", "an older one");
        JSONFileUserDefaults defaults(path);
        EXPECT_TRUE(defaults.wasUnreadable());
        // The first sample does contain this key, but nothing is salvaged from a file that fails
        // to parse.
        EXPECT_EQ(defaults.rawValue("korvel.tessary.privateMode.enabled"), std::nullopt);
        EXPECT_EQ(readWholeFile(path), bytes) << "reading changes nothing on disk";

        // The first write is what moves the damaged file aside and puts a new one in its place.
        defaults.setBoolean(Keys::reasoningPanelExpanded, true);
        EXPECT_EQ(readWholeFile(defaults.unreadablePath()), bytes);
        EXPECT_EQ(defaults.unreadablePath().filename(), "defaults.json.unreadable");
        defaults.setInteger("other", 2);  // later writes leave the moved file alone
        EXPECT_EQ(readWholeFile(defaults.unreadablePath()), bytes);
        // Describes what this store found when it was opened, so it stays true after the file has
        // been replaced. A store opened afterwards says false.
        EXPECT_TRUE(defaults.wasUnreadable());
        JSONFileUserDefaults reopened(path);
        EXPECT_FALSE(reopened.wasUnreadable());
        EXPECT_TRUE(reopened.flag(Keys::reasoningPanelExpanded));
        EXPECT_EQ(reopened.integer("other"), 2);
    }

    // A folder in the file's place, and erasing the domain as the first write.
    std::filesystem::remove(path);
    // The inner folder makes the path a folder that is not empty, and lets the check below see
    // that it was moved with its contents.
    std::filesystem::create_directories(path / "inner");
    JSONFileUserDefaults overFolder(path);
    EXPECT_TRUE(overFolder.wasUnreadable());
    // Erasing counts as a write, so it also moves aside what was there. The last pass of the loop
    // left a regular file under the target name, and the folder has to take its place.
    overFolder.removePersistentDomain("app.korvel.Tessary");
    EXPECT_TRUE(std::filesystem::is_directory(overFolder.unreadablePath() / "inner"));
    EXPECT_EQ(readWholeFile(path), "{}");
}

TEST(JSONFileUserDefaults, AReadableOrMissingFileIsNeverMovedAside) {
    test::TemporaryFolder folder;
    const auto path = folder / "defaults.json";
    // The empty optional stands for no file at all.
    for (const std::optional<std::string>& bytes : {std::optional<std::string>(), std::optional<std::string>("{}"),
                                                   std::optional<std::string>(R"({"korvel.tessary.privateMode.enabled": false})")}) {
        SCOPED_TRACE(bytes.value_or("(missing)"));
        std::filesystem::remove(path);
        if (bytes) test::writeFile(path, *bytes);
        JSONFileUserDefaults defaults(path);
        EXPECT_FALSE(defaults.wasUnreadable());
        // Moving aside happens on the first write, so without this one the next check would prove
        // nothing.
        defaults.setBoolean("other", true);
        EXPECT_FALSE(std::filesystem::exists(defaults.unreadablePath()));
    }
}

TEST(JSONFileUserDefaults, RawValuesPutBackExactlyWhatWasStored) {
    const auto path = JSONFileUserDefaults::defaultPath();
    JSONFileUserDefaults defaults(path);
    // Covers text and a number with the same digits, and 18446744073709551615, the largest
    // unsigned 64-bit value. That one does not fit a signed 64-bit integer, and a double would
    // round it up to 18446744073709551616.
    const std::vector<std::string> values = {"\"12\"", "12", "12.5", "true", "[1,\"a\"]", "{\"b\":2}", "18446744073709551615"};
    for (const auto& value : values) {
        defaults.setRawValue("key", value);
        EXPECT_EQ(defaults.rawValue("key"), value);
        EXPECT_EQ(JSONFileUserDefaults(path).rawValue("key"), value) << "after reopening";
    }
    defaults.setRawValue("key", "\"12\"");
    EXPECT_EQ(defaults.text("key"), "12");
    EXPECT_EQ(defaults.integer("key"), std::nullopt);

    EXPECT_THROW(defaults.setRawValue("key", "{1"), std::invalid_argument);
    // null is valid JSON but is refused as a value; a key is removed by passing an empty optional,
    // as below.
    EXPECT_THROW(defaults.setRawValue("key", "null"), std::invalid_argument);
    EXPECT_EQ(defaults.rawValue("key"), "\"12\"") << "a refused value changes nothing";

    defaults.setRawValue("key", std::nullopt);
    EXPECT_EQ(defaults.rawValue("key"), std::nullopt);
    EXPECT_EQ(JSONFileUserDefaults(path).rawValue("key"), std::nullopt);
}

TEST(JSONFileUserDefaults, DataValuesRoundTripAndNeverPassForText) {
    test::TemporaryFolder folder;
    const auto path = folder / "defaults.json";
    // Not valid UTF-8, and with a zero byte and JSON punctuation in it, so these bytes could not
    // be stored as a plain JSON string.
    const std::vector<std::uint8_t> bytes = {0x00, 0xFF, '{', '"', 0x7F, 0x80};
    {
        JSONFileUserDefaults defaults(path);
        defaults.setData("record", bytes);
        // Empty data is a stored value and must read back as such, not as a missing key.
        defaults.setData("empty", {});
        defaults.setText("name", "AAAA");
        EXPECT_EQ(defaults.data("record"), bytes);
    }
    JSONFileUserDefaults reopened(path);
    EXPECT_EQ(reopened.data("record"), bytes);
    EXPECT_EQ(reopened.data("empty"), std::vector<std::uint8_t>{});
    EXPECT_EQ(reopened.text("record"), std::nullopt);
    EXPECT_EQ(reopened.data("name"), std::nullopt) << "text that happens to be Base64 is still text";
    EXPECT_EQ(reopened.data("missing"), std::nullopt);
    // The object around the text is what marks a value as data. The six bytes become eight Base64
    // characters without padding: 00 FF 7B gives AP97 and 22 7F 80 gives In+A, where the plus sign
    // belongs to the standard alphabet.
    EXPECT_EQ(readJSON(readWholeFile(path))["record"], JSON::parse(R"({"data":"AP97In+A"})"));

    // A raw value carries the data through a caller that does not know its type.
    const auto raw = reopened.rawValue("record");
    ASSERT_TRUE(raw);
    // Removed first, so the data read below can only come from the raw value put back.
    reopened.remove("record");
    reopened.setRawValue("record", raw);
    EXPECT_EQ(JSONFileUserDefaults(path).data("record"), bytes);

    // Objects that are not exactly one "data" member holding canonical Base64 are not data.
    for (const char* foreign : {R"({"data":"AP97In+A","x":1})", R"({"data":1})", R"({"data":"AP9"})", R"({"bytes":"AA=="})",
                                R"(["AA=="])"}) {
        // Storing such a value succeeds, as it is valid JSON; it is the typed reads that turn it
        // down. AP9, for one, has three characters, and padded Base64 comes in groups of four.
        reopened.setRawValue("record", std::string(foreign));
        EXPECT_EQ(reopened.data("record"), std::nullopt) << foreign;
        EXPECT_EQ(reopened.text("record"), std::nullopt) << foreign;
    }
}

TEST(JSONFileUserDefaults, ErasingTheDomainEmptiesTheFileAndLaterWritesStartAfresh) {
    test::TemporaryFolder folder;
    const auto path = folder / "defaults.json";
    JSONFileUserDefaults defaults(path);
    defaults.setInteger("maxMemoryLocalGB", 12);
    defaults.setText("name", "x");
    defaults.removePersistentDomain("app.korvel.Tessary");
    EXPECT_EQ(defaults.integer("maxMemoryLocalGB"), std::nullopt);
    EXPECT_EQ(JSONFileUserDefaults(path).text("name"), std::nullopt);
    defaults.setInteger("maxMemoryLocalGB", 4);
    EXPECT_EQ(JSONFileUserDefaults(path).integer("maxMemoryLocalGB"), 4);
    // The write above saves the store's contents as they are after the erase. Had the old values
    // been kept in memory, name would be back in the file now.
    EXPECT_EQ(JSONFileUserDefaults(path).text("name"), std::nullopt);
}

TEST(JSONFileUserDefaults, TextListsAreJSONArraysOfStringsAndAnythingElseReadsAsNone) {
    test::TemporaryFolder folder;
    {
        JSONFileUserDefaults defaults(folder / "defaults.json");
        defaults.setTextList("list", {"b", "a", "\u00e9 \"q\""});
        // An empty list is stored as an empty array, so it stays distinct from a key that was
        // never set.
        defaults.setTextList("empty", {});
    }
    JSONFileUserDefaults defaults(folder / "defaults.json");
    EXPECT_EQ(defaults.textList("list"), (std::vector<std::string>{"b", "a", "\u00e9 \"q\""}));
    EXPECT_EQ(defaults.textList("empty"), std::vector<std::string>{});
    EXPECT_EQ(defaults.rawValue("empty"), "[]");
    EXPECT_EQ(defaults.text("list"), std::nullopt);
    EXPECT_EQ(defaults.textList("missing"), std::nullopt);
    // One wrong element spoils the whole list: [1,"a"] reads as none, not as a list holding just
    // a.
    for (const char* raw : {R"([1,"a"])", R"("a")", R"({"data":"YQ=="})", R"([["a"]])", "true"}) {
        defaults.setRawValue("other", raw);
        EXPECT_EQ(defaults.textList("other"), std::nullopt) << raw;
    }
}

TEST(JSONFileUserDefaults, RealsAreJSONNumbersAndAnythingElseReadsAsNone) {
    test::TemporaryFolder folder;
    {
        JSONFileUserDefaults defaults(folder / "defaults.json");
        defaults.setReal("rate", 0.1);
        defaults.setReal("pitch", 2);
        // JSON has no form for NaN or infinity, so both are refused, and the 0.1 stored before
        // them must survive, as the reopened store shows.
        EXPECT_THROW(defaults.setReal("rate", std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
        EXPECT_THROW(defaults.setReal("rate", std::numeric_limits<double>::infinity()), std::invalid_argument);
    }
    JSONFileUserDefaults defaults(folder / "defaults.json");
    EXPECT_EQ(defaults.real("rate"), 0.1);
    // The number is written in short form, not with the digits of its nearest binary value, and
    // still reads back as the same double.
    EXPECT_EQ(defaults.rawValue("rate"), "0.1");
    EXPECT_EQ(defaults.real("pitch"), 2.0);
    EXPECT_EQ(defaults.real("missing"), std::nullopt);
    defaults.setInteger("whole", 3);
    // A whole number is a JSON number as well, so it reads as a real even though it was stored as
    // an integer.
    EXPECT_EQ(defaults.real("whole"), 3.0);
    for (const char* raw : {R"("0.5")", "true", "[0.5]", R"({"data":"YQ=="})"}) {
        defaults.setRawValue("other", raw);
        EXPECT_EQ(defaults.real("other"), std::nullopt) << raw;
    }
}

TEST(KORVELReasoningPreferenceKeys, CaptureReadsTheKeys) {
    JSONFileUserDefaults defaults(JSONFileUserDefaults::defaultPath());
    // The two contracts differ in their adapter alone, so a different result for them comes from
    // the adapter.
    const KORVELReasoningOutputContract nemotron{2, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt,
                                                 KORVELReasoningRuntimeAdapter::nemotronThinking};
    const KORVELReasoningOutputContract qwen{2, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt,
                                             KORVELReasoningRuntimeAdapter::qwenFlashThinking};

    // Needs these preferences to be unset at the default path when the test starts.
    auto unset = captureReasoningPresentation(defaults, true, nemotron, true);
    EXPECT_FALSE(unset.enabled);
    EXPECT_EQ(unset.modelThinkingEnabled, false);

    for (const auto key : {Keys::separatesReasoning, Keys::reasoningPanelExpanded, Keys::includeReasoningInExports,
                           Keys::retainRawModelStreamForDiagnostics, Keys::nemotronThinkingEnabled}) {
        defaults.setBoolean(key, true);
    }
    auto all = captureReasoningPresentation(defaults, true, nemotron, false);
    EXPECT_TRUE(all.enabled && all.reasoningPanelExpanded && all.includeReasoningInExports && all.retainRawModelStreamForDiagnostics);
    EXPECT_EQ(all.modelThinkingEnabled, true);
    // A stored true is not enough: the same call with false as its second argument leaves the
    // presentation disabled.
    EXPECT_FALSE(captureReasoningPresentation(defaults, false, nemotron, false).enabled);
    // The thinking preference stored above is the nemotron one, and it does not carry over to the
    // other adapter.
    EXPECT_EQ(captureReasoningPresentation(defaults, true, qwen, false).modelThinkingEnabled, false);
    // Without a contract the answer is empty, neither on nor off.
    EXPECT_EQ(captureReasoningPresentation(defaults, true, std::nullopt, true).modelThinkingEnabled, std::nullopt);

    removeReasoningPresentationPreferences(defaults);
    const auto cleared = captureReasoningPresentation(defaults, true, nemotron, false);
    EXPECT_FALSE(cleared.enabled || cleared.reasoningPanelExpanded || cleared.includeReasoningInExports ||
                 cleared.retainRawModelStreamForDiagnostics);
    // Thinking is still on here with false as the last argument, whereas the first capture, made
    // with true, had it off.
    EXPECT_EQ(cleared.modelThinkingEnabled, true);
}
