/*
 * Turns the setup assistant's state into display text in two steps. setupReadinessFacts copies
 * what the model reports into plain values, and setupReadiness builds the rows from those values
 * alone, without touching the model. Equal facts therefore give equal summaries.
 */
#include "Application/Setup/SetupReadinessRows.h"

#include <utility>

#include "Application/Setup/SetupAssistantModel.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel {

SetupReadinessSummary setupReadiness(const SetupReadinessFacts& facts) {
    SetupReadinessSummary summary;
    summary.rows.push_back({"Local memory", std::to_string(facts.localMemoryBudgetGiB) + " GiB configured", facts.committedMemoryIsValid});
    // Zero models still give a row, with the value "0" and left open.
    summary.rows.push_back({"Installed models", std::to_string(facts.installedModelCount), facts.installedModelCount != 0});
    summary.rows.push_back({"Default model", facts.defaultModelName.value_or("Not selected"), facts.defaultModelName.has_value()});
    summary.rows.push_back({"Fallback", facts.fallbackModelName.value_or("No separate fallback"), facts.fallbackModelName.has_value()});
    // The fallback name covers a passed test without a known setup model: the row then reads
    // "Installed model passed". The same flag decides the text, the check and the offer to verify,
    // so the three cannot disagree.
    const std::string quickTest = facts.setupModelQuickTestPassed ? facts.setupModelName.value_or("Installed model") + " passed"
                                                                  : std::string("Local model verification pending");
    summary.rows.push_back({"Local Quick Test", quickTest, facts.setupModelQuickTestPassed});
    summary.offersVerification = !facts.setupModelQuickTestPassed;
    summary.appearance = {"Appearance", facts.skinTitle + " \u00B7 " + facts.sizeTitle, true};
    return summary;
}

SetupReadinessFacts setupReadinessFacts(const SetupAssistantModel& model, std::string skinTitle, std::string sizeTitle) {
    SetupReadinessFacts facts;
    facts.localMemoryBudgetGiB = model.localMemoryBudgetGiB();
    facts.committedMemoryIsValid = model.committedMemoryIsValid();
    // Without a library the count stays 0 and the default name stays empty, so both rows show as
    // open.
    if (const LocalModelLibrary* library = model.library()) {
        facts.installedModelCount = library->installedModels().size();
        if (const auto preferred = library->preferredInstalledSessionModel()) facts.defaultModelName = preferred->displayName;
    }
    if (const auto fallback = model.configuredFallback()) facts.fallbackModelName = fallback->displayName;
    if (const auto setup = model.setupModel()) facts.setupModelName = setup->displayName;
    facts.setupModelQuickTestPassed = model.setupModelQuickTestPassed();
    facts.skinTitle = std::move(skinTitle);
    facts.sizeTitle = std::move(sizeTitle);
    return facts;
}

}  // namespace korvel
