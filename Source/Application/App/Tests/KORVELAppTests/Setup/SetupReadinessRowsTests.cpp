/*
 * Checks how `setupReadiness` turns plain facts into the rows of the Readiness step, with no model
 * or workspace involved. Each summary is flattened into text lines and compared as a whole list,
 * so a changed title, value, state or order fails the case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Setup/SetupReadinessRows.h"

namespace korvel {
namespace {

// Joins title, value and state, as in "Installed models | 12 | complete". Appearance is held apart
// from `rows` and is added last, so each expected list must end with it.
std::vector<std::string> lines(const SetupReadinessSummary& summary) {
    std::vector<std::string> shown;
    for (const SetupReadinessRow& row : summary.rows) shown.push_back(row.title + " | " + row.value + (row.complete ? " | complete" : " | open"));
    shown.push_back(summary.appearance.title + " | " + summary.appearance.value + (summary.appearance.complete ? " | complete" : " | open"));
    return shown;
}

TEST(SetupReadinessRowsTests, EachRowReadsItsFactAndIsCompleteOnlyWhenThatPartIsReady) {
    struct Case {
        const char* name;
        SetupReadinessFacts facts;
        std::vector<std::string> expected;
        bool offersVerification;
    };
    SetupReadinessFacts ready;
    ready.localMemoryBudgetGiB = 16;
    ready.committedMemoryIsValid = true;
    ready.installedModelCount = 12;
    ready.defaultModelName = "Llama 3.2 3B Instruct";
    ready.fallbackModelName = "Llama 3.2 1B Instruct";
    ready.setupModelName = "Llama 3.2 3B Instruct";
    ready.setupModelQuickTestPassed = true;
    ready.skinTitle = "Tech-Dark";
    ready.sizeTitle = "Extra Large";
    SetupReadinessFacts unnamed = ready;
    // Removes the name but keeps the pass, so the row stays complete and reads "Installed model
    // passed".
    unnamed.setupModelName.reset();
    // Fields not set below keep their defaults, which show up as 0 models, "Not selected" and open
    // rows.
    SetupReadinessFacts nothing;
    // The row still says "200 GiB configured"; it is open because `committedMemoryIsValid` was not
    // set.
    nothing.localMemoryBudgetGiB = 200;
    nothing.skinTitle = "Standard";
    nothing.sizeTitle = "Standard";
    // A setup model without a passed test must not be named, so "Model X" is absent from the
    // expected lines.
    nothing.setupModelName = "Model X";
    const std::vector<Case> cases{
        {"everything ready",
         ready,
         {"Local memory | 16 GiB configured | complete", "Installed models | 12 | complete", "Default model | Llama 3.2 3B Instruct | complete",
          "Fallback | Llama 3.2 1B Instruct | complete", "Local Quick Test | Llama 3.2 3B Instruct passed | complete",
          "Appearance | Tech-Dark \u00B7 Extra Large | complete"},
         false},
        {"a pass without a setup model",
         unnamed,
         {"Local memory | 16 GiB configured | complete", "Installed models | 12 | complete", "Default model | Llama 3.2 3B Instruct | complete",
          "Fallback | Llama 3.2 1B Instruct | complete", "Local Quick Test | Installed model passed | complete",
          "Appearance | Tech-Dark \u00B7 Extra Large | complete"},
         false},
        {"nothing ready, an invalid stored budget",
         nothing,
         {"Local memory | 200 GiB configured | open", "Installed models | 0 | open", "Default model | Not selected | open",
          "Fallback | No separate fallback | open", "Local Quick Test | Local model verification pending | open",
          "Appearance | Standard \u00B7 Standard | complete"},
         true},
    };
    for (const Case& c : cases) {
        const SetupReadinessSummary summary = setupReadiness(c.facts);
        EXPECT_EQ(lines(summary), c.expected) << c.name;
        EXPECT_EQ(summary.offersVerification, c.offersVerification) << c.name;
    }
}

}  // namespace
}  // namespace korvel
