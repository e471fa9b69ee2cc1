/*
 * Checks the model behind a manual limit on output tokens, where a stored 0 means automatic. The
 * text being typed lives in the SettingsViewState and the accepted number in user defaults;
 * Return, loss of focus or submit moves a valid draft from the first to the second. A rejected
 * draft never replaces the stored number, and pageAppeared loads that number into the draft again.
 * Between pageAppeared and pageDisappeared the draft also follows writes made by others.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Application/Settings/ManualOutputBudgetModel.h"
#include "Application/Settings/SettingsViewState.h"
#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/RecordingUserDefaults.h"

using namespace korvel;
using namespace korvel::test;

namespace {

constexpr std::string_view key = KORVELOutputBudgetPreferenceKeys::manualMaximumTokens;

TEST(ManualOutputBudgetValidation, AcceptsOnlyPlainDigitsInRange) {
    struct Case {
        std::string draft;
        std::optional<std::int64_t> value;
    };
    // Surrounding white space and leading zeros are accepted, while signs, separators and inner
    // spaces are not. 262144 is the last valid value. Twenty nines do not fit in 64 bits and must
    // be rejected, not wrapped into range. One literal is split before its 12 because a hex escape
    // would otherwise take in those digits too.
    const std::vector<Case> cases = {
        {" 4096\n", 4096}, {"1", 1}, {"262144", 262144}, {"007", 7}, {"\xC2\xA0" "12\t", 12},
        {"0", std::nullopt}, {"262145", std::nullopt}, {"+12", std::nullopt}, {"-5", std::nullopt},
        {"1,000", std::nullopt}, {"12.0", std::nullopt}, {"1e3", std::nullopt}, {"12 34", std::nullopt},
        {"\xD9\xA1\xD9\xA2", std::nullopt}, {std::string(20, '9'), std::nullopt}, {"", std::nullopt}, {" \n ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.draft);
        const auto result = ManualOutputBudgetModel::validate(c.draft);
        EXPECT_EQ(result.value, c.value);
        if (c.value) {
            EXPECT_FALSE(result.warning);
        } else {
            // Every rejected draft gets this same text, including an empty one.
            EXPECT_EQ(result.warning, "Enter a whole number from 1 to 262144 tokens.");
        }
    }
}

// The model over one view state, every step run as a job of the test executor.
struct BudgetFixture {
    TestExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<RecordingUserDefaults> defaults = std::make_shared<RecordingUserDefaults>(folder / "d.json");
    SettingsViewState state{executor, {{}, [] { return SystemMemorySnapshot{}; }}};
    // Declared last because it refers to state, which must be built before it and outlive it.
    ManualOutputBudgetModel model{defaults, state};

    template <class F>
    void run(F&& step) {
        // Runs the step to its end before returning, so steps may capture locals by reference.
        executor.post(std::forward<F>(step));
        executor.runUntilIdle();
    }
    std::string draft() {
        std::string text;
        run([&] { text = state.manualMaximumOutputTokensDraft(); });
        return text;
    }
};

TEST(ManualOutputBudgetModelTests, SwitchingAndSubmittingStoreOnlyAcceptedValues) {
    BudgetFixture f;
    f.run([&] { f.model.pageAppeared(); });
    EXPECT_TRUE(f.model.isAutomatic());
    EXPECT_EQ(f.draft(), "");

    // Off: 4096 stored and shown before any typing.
    f.run([&] { f.model.setAutomatic(false); });
    EXPECT_EQ(f.defaults->integer(key), 4096);
    EXPECT_EQ(f.draft(), "4096");

    // 4096 over 4096 writes nothing; "007" stores 7 and reads "7".
    f.defaults->writes.clear();
    f.run([&] {
        // The draft equals the stored number once trimmed, so nothing is written, yet the field is
        // still rewritten in plain form.
        f.model.setDraft(" 4096\n");
        f.model.returnPressed();
    });
    EXPECT_TRUE(f.defaults->writes.empty());
    EXPECT_EQ(f.draft(), "4096");
    f.run([&] {
        f.model.setDraft("007");
        f.model.focusChanged(true);
        // Losing focus submits just as Return does.
        f.model.focusChanged(false);
    });
    EXPECT_EQ(f.defaults->integer(key), 7);
    EXPECT_EQ(f.draft(), "7");

    // A rejected draft, then the page goes: stored value unchanged, shown again next time.
    f.run([&] {
        f.model.setDraft("1e3");
        EXPECT_EQ(f.model.warning(), ManualOutputBudgetModel::rejection());
        f.model.pageDisappeared();
    });
    EXPECT_EQ(f.defaults->integer(key), 7);
    f.run([&] { f.model.pageAppeared(); });
    EXPECT_EQ(f.draft(), "7");

    // On while the field has focus: 0, the draft empty, the focus cleared, no further write.
    f.run([&] { f.model.focusChanged(true); });
    f.defaults->writes.clear();
    f.run([&] { f.model.setAutomatic(true); });
    // The list holds the key of each write. A single entry shows that clearing the focus did not
    // submit the old draft as well.
    EXPECT_EQ(f.defaults->writes, std::vector<std::string>{std::string(key)});
    EXPECT_EQ(f.defaults->integer(key), 0);
    EXPECT_EQ(f.draft(), "");
    bool focused = true;
    f.run([&] { focused = f.state.manualMaximumOutputTokensFocused(); });
    EXPECT_FALSE(focused);
    f.run([&] { EXPECT_FALSE(f.model.warning()); });
}

TEST(ManualOutputBudgetModelTests, AStoredOutOfRangeValueStaysManualUntilAValidSubmit) {
    TestExecutor executor;
    TemporaryFolder folder;
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "d.json");
    // Above the 262144 limit and stored before the model exists, so it never passed validation.
    defaults->setInteger(key, 300000);
    SettingsViewState state{executor, {{}, [] { return SystemMemorySnapshot{}; }}};
    ManualOutputBudgetModel model{defaults, state};
    int redraws = 0;
    model.changed = [&] { ++redraws; };
    executor.post([&] {
        model.pageAppeared();
        EXPECT_FALSE(model.isAutomatic());
        EXPECT_EQ(state.manualMaximumOutputTokensDraft(), "300000");
        EXPECT_TRUE(model.warning());
        // Submitting the invalid draft neither clamps nor clears the stored number.
        model.submit();
        EXPECT_EQ(defaults->integer(key), 300000);

        // A write by another object while shown: the draft follows.
        defaults->setInteger(key, 2048);
        // Still inside the same job, so the model must hear the write at once and not through a
        // later job.
        EXPECT_EQ(state.manualMaximumOutputTokensDraft(), "2048");
        EXPECT_FALSE(model.warning());
        model.pageDisappeared();
        // Gone: writes are no longer heard.
        defaults->setInteger(key, 512);
        EXPECT_EQ(state.manualMaximumOutputTokensDraft(), "2048");
        defaults->setText(key, "many");
        // Text that is not a number reads as 0.
        EXPECT_EQ(model.storedTokens(), 0);
    });
    executor.runUntilIdle();
    EXPECT_GT(redraws, 0);
}

}  // namespace
