#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace korvel {

// The steps of the setup assistant, in their order. Stored by raw value (the case name).
enum class KORVELSetupStep { welcome, memory, models, modelRoles, appearance, readiness };

inline constexpr std::array<KORVELSetupStep, 6> allSetupSteps{KORVELSetupStep::welcome,    KORVELSetupStep::memory,
                                                              KORVELSetupStep::models,     KORVELSetupStep::modelRoles,
                                                              KORVELSetupStep::appearance, KORVELSetupStep::readiness};

std::string_view rawValueOf(KORVELSetupStep step);
// The case with exactly this raw value, or none.
std::optional<KORVELSetupStep> setupStepFromRaw(std::string_view raw);
// The step's label in the assistant's sidebar ("Welcome", "Local Memory", …).
std::string_view sidebarLabelOf(KORVELSetupStep step);
// The title of the step's page ("Welcome to KORVEL", …).
std::string_view pageTitleOf(KORVELSetupStep step);

}  // namespace korvel
