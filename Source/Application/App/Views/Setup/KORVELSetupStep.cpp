/*
 * Keeps the stored value, sidebar label and page title of each setup step in one table and answers
 * the lookups from it.
 */
#include "Views/Setup/KORVELSetupStep.h"

#include <utility>

namespace korvel {

namespace {

struct StepTexts {
    KORVELSetupStep step;
    std::string_view raw;
    std::string_view sidebarLabel;
    std::string_view pageTitle;
};

// Rows must stand in enumerator order, because textsOf uses the step's numeric value as the index:
// modelRoles is 3 and reads the fourth row. The array size fixes only the row count, so two
// swapped rows would still compile and show the wrong texts.
constexpr std::array<StepTexts, 6> stepTexts{{
    {KORVELSetupStep::welcome, "welcome", "Welcome", "Welcome to KORVEL"},
    {KORVELSetupStep::memory, "memory", "Local Memory", "Configure Local Memory"},
    {KORVELSetupStep::models, "models", "Models", "Choose a Local Model"},
    {KORVELSetupStep::modelRoles, "modelRoles", "Verify Models", "Verify Your Local Model"},
    {KORVELSetupStep::appearance, "appearance", "Appearance", "Choose Appearance"},
    {KORVELSetupStep::readiness, "readiness", "Ready", "KORVEL Readiness"},
}};

const StepTexts& textsOf(KORVELSetupStep step) { return stepTexts[static_cast<std::size_t>(step)]; }

}  // namespace

std::string_view rawValueOf(KORVELSetupStep step) { return textsOf(step).raw; }

// Searches by the stored name and is case-sensitive, so "modelRoles" finds its step while
// "modelroles" gives none.
std::optional<KORVELSetupStep> setupStepFromRaw(std::string_view raw) {
    for (const auto& texts : stepTexts) {
        if (texts.raw == raw) return texts.step;
    }
    return std::nullopt;
}

std::string_view sidebarLabelOf(KORVELSetupStep step) { return textsOf(step).sidebarLabel; }

std::string_view pageTitleOf(KORVELSetupStep step) { return textsOf(step).pageTitle; }

}  // namespace korvel
