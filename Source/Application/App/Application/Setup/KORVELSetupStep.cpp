#include "Application/Setup/KORVELSetupStep.h"

namespace korvel {

namespace {

struct StepTexts {
    std::string_view sidebarLabel;
    std::string_view pageTitle;
};

// In step order.
constexpr std::array<StepTexts, 6> stepTexts{{
    {"Welcome", "Welcome to KORVEL"},
    {"Local Memory", "Configure Local Memory"},
    {"Models", "Choose a Local Model"},
    {"Verify Models", "Verify Your Local Model"},
    {"Appearance", "Choose Appearance"},
    {"Ready", "KORVEL Readiness"},
}};

const StepTexts& textsOf(KORVELSetupStep step) { return stepTexts[static_cast<std::size_t>(step)]; }

}  // namespace

std::string_view sidebarLabelOf(KORVELSetupStep step) { return textsOf(step).sidebarLabel; }

std::string_view pageTitleOf(KORVELSetupStep step) { return textsOf(step).pageTitle; }

}  // namespace korvel
