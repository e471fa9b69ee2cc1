/*
 * Answers the four text lookups for a setup step from one constant table, indexed by the step's
 * numeric value.
 */
#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Setup/KORVELSetupStepPresentation.h"

namespace korvel {

namespace {

// The views point at string literals, so what the accessors return stays valid for the whole run.
struct StepTexts {
    std::string_view sidebarLabel;
    std::string_view pageTitle;
    std::string_view pageSubtitle;
    std::string_view symbol;
};

// In step order.
constexpr std::array<StepTexts, 6> stepTexts{{
    {"Welcome", "Welcome to KORVEL", "Prepare local, private AI Sessions on this computer.", "hand.wave"},
    {"Local Memory", "Configure Local Memory", "Set one aggregate safety limit for every KORVEL Local worker.", "memorychip"},
    {"Models", "Choose a Local Model", "Choose an installed model to verify, or install a smaller starter model.",
     "shippingbox.and.arrow.backward"},
    {"Verify Models", "Verify Your Local Model",
     "Quick Test checks whether the selected model can load, generate a short reply, and release its runtime worker.",
     "arrow.triangle.branch"},
    {"Appearance", "Choose Appearance", "Both options affect presentation only and can be changed later.", "paintpalette"},
    {"Ready", "KORVEL Readiness", "Review what is ready before opening your first Session.", "checkmark.circle"},
}};

// The enum gives no explicit values, so welcome is 0 and readiness is 5; modelRoles is 3 and gets
// the "Verify Models" row. Adding or moving a step means changing the table in the same way, or
// steps show each other's texts. The index is not range-checked.
const StepTexts& textsOf(KORVELSetupStep step) { return stepTexts[static_cast<std::size_t>(step)]; }

}  // namespace

std::string_view sidebarLabelOf(KORVELSetupStep step) { return textsOf(step).sidebarLabel; }

std::string_view pageTitleOf(KORVELSetupStep step) { return textsOf(step).pageTitle; }

std::string_view pageSubtitleOf(KORVELSetupStep step) { return textsOf(step).pageSubtitle; }

std::string_view sidebarSymbolOf(KORVELSetupStep step) { return textsOf(step).symbol; }

}  // namespace korvel
