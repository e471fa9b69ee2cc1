#pragma once

#include <string_view>
#include <vector>

#include "KORVELCore/Sessions/KORVELNotebookFolder.h"

namespace korvel {

// Sorts sibling Folders for display: ascending `sortOrder`; equal ones by name as a file manager
// lists names in the locale (case ignored, accents counted, runs of digits by value: "Folder 2"
// before "Folder 10"); names the locale calls equal by their UTF-8 bytes, then by id. The order is
// total, so every render agrees. `localeID` is an ICU locale name ("en_US"); empty means the
// user's. Pure; any thread.
void sortFoldersForDisplay(std::vector<KORVELNotebookFolder>& folders, std::string_view localeID = {});

}  // namespace korvel
