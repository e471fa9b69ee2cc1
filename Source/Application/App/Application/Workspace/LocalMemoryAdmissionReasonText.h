#pragma once

#include <string>

#include "KORVELCore/Memory/LocalMemoryRecords.h"

namespace korvel {

// What the user reads when the memory ledger refused a load or a request for this reason.
std::string localMemoryAdmissionReasonText(LocalMemoryReasonCode reason);

}  // namespace korvel
