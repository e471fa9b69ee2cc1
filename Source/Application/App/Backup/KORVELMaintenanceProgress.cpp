#include "Backup/KORVELMaintenanceProgress.h"

#include "KORVELPlatform/Cancellation.h"

namespace korvel {

void KORVELMaintenanceContext::checkCancellation() const { korvel::checkCancellation(stopToken); }

}  // namespace korvel
