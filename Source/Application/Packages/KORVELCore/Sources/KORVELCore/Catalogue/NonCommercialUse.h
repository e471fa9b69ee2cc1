#pragma once

#include <string_view>

namespace korvel {

// Whether a model's commercial-use statement contains "non-commercial", ignoring case.
//
// Both the catalogue's eligibility rule and the approvals cross-check ask this; they must agree,
// so both call here. The search uses Unicode default case folding and never the process locale:
// under a Turkish locale "I" lowers to dotless "ı", and "NON-COMMERCIAL" would not be found.
bool statesNonCommercialUse(std::string_view commercialUse);

}  // namespace korvel
