#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The steps of the setup assistant, in their order. The raw value is the case name; it is how a
// step is stored and how the shell names one to open. JSON: the raw value; any other text fails.
enum class KORVELSetupStep { welcome, memory, models, modelRoles, appearance, readiness };

template <>
struct EnumCoding<KORVELSetupStep> {
    using S = KORVELSetupStep;
    static constexpr std::array<std::pair<S, std::string_view>, 6> cases{{
        {S::welcome, "welcome"},
        {S::memory, "memory"},
        {S::models, "models"},
        {S::modelRoles, "modelRoles"},
        {S::appearance, "appearance"},
        {S::readiness, "readiness"},
    }};
};

// Every step, in step order.
inline constexpr std::array<KORVELSetupStep, 6> allSetupSteps{KORVELSetupStep::welcome,    KORVELSetupStep::memory,
                                                              KORVELSetupStep::models,     KORVELSetupStep::modelRoles,
                                                              KORVELSetupStep::appearance, KORVELSetupStep::readiness};

inline std::string_view rawValueOf(KORVELSetupStep step) { return rawValue(step); }
// The step with exactly this raw value (case matters), or none.
inline std::optional<KORVELSetupStep> setupStepFromRaw(std::string_view raw) { return enumFromRaw<KORVELSetupStep>(raw); }

// The step's label in the assistant's sidebar ("Welcome", "Local Memory", …).
std::string_view sidebarLabelOf(KORVELSetupStep step);
// The title of the step's page ("Welcome to KORVEL", …).
std::string_view pageTitleOf(KORVELSetupStep step);

}  // namespace korvel
