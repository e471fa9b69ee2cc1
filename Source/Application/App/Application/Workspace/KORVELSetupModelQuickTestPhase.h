#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The steps of the setup Quick Test as the user sees them. The raw value is the label shown;
// `enumFromRaw` gives the step of a label, or none.
enum class KORVELSetupModelQuickTestPhase { preparing, checkingMemory, loading, preflighting, generating, cleaningUp };

template <>
struct EnumCoding<KORVELSetupModelQuickTestPhase> {
    using P = KORVELSetupModelQuickTestPhase;
    static constexpr std::array<std::pair<P, std::string_view>, 6> cases{{
        {P::preparing, "Preparing isolated test"},
        {P::checkingMemory, "Checking Local memory"},
        {P::loading, "Loading model"},
        {P::preflighting, "Checking test request"},
        {P::generating, "Running bounded generation"},
        {P::cleaningUp, "Releasing test model"},
    }};
};

}  // namespace korvel
