#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"

#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

void KORVELFlashResourceGuard::require(std::uint64_t, const std::stop_token& stop) { checkCancellation(stop); }

}  // namespace korvel::brightarc
