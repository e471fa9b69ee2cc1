/*
 * Looks up the manual output limit; a provider target gives 0 before the defaults are read at all.
 */
#include "Application/Workspace/RequestOutputBudget.h"

#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"

namespace korvel {

std::int64_t requestedMaximumOutputTokens(const KORVELSession& session, const UserDefaults* defaults) {
    if (session.providerTarget || defaults == nullptr) return 0;
    return defaults->integer(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens).value_or(0);
}

}  // namespace korvel
