#pragma once

#include <string>

#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/Logger.h"

namespace korvel::runtime {

// A channel of the runtime program's own log subsystem, whichever mode the process runs in.
inline Logger runtimeLogger(std::string category) {
    return Logger(std::string(KORVELStoragePaths::baseBundleIdentifier) + std::string(KORVELStoragePaths::runtimeServiceSuffix),
                  std::move(category));
}

}  // namespace korvel::runtime
