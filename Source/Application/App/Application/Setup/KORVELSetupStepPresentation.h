#pragma once

#include <string_view>

#include "Application/Setup/KORVELSetupStep.h"

namespace korvel {

// The line under the step's page title.
std::string_view pageSubtitleOf(KORVELSetupStep step);
// The symbol name of the step's sidebar row ("hand.wave", "memorychip", …).
std::string_view sidebarSymbolOf(KORVELSetupStep step);

}  // namespace korvel
