#pragma once

#include <string>

#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// "2025-03-01T09:30:00.250Z": milliseconds (the rest dropped toward the past), UTC. For files
// that record their time to the millisecond (diagnostic bundles, Session exports).
std::string iso8601WithMilliseconds(Date date);

}  // namespace korvel
