#pragma once

#include <string_view>

#include "KORVELCore/Runtime/RuntimeRequestProgress.h"

namespace korvel {

// What a request shows while the runtime is at `stage`: "Preparing attachments", "Analyzing page
// images and media", "Reading input" or "Generating response"; and the unit its counts are in.
std::string_view runtimeRequestProgressTitle(RuntimeRequestProgressStage stage);
std::string_view runtimeRequestProgressUnit(RuntimeRequestProgressStage stage);

}  // namespace korvel
