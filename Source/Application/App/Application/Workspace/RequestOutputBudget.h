#pragma once

#include <cstdint>

#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// The output budget a request of `session` asks for, whatever sends it (the composer or a call):
// 0, the automatic budget, for a Session with a Client; otherwise the manual maximum stored in
// `defaults` under KORVELOutputBudgetPreferenceKeys::manualMaximumTokens, 0 when absent (or
// without defaults).
std::int64_t requestedMaximumOutputTokens(const KORVELSession& session, const UserDefaults* defaults);

}  // namespace korvel
