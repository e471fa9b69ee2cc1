/*
 * Orders paths by their last component alone, so equal names in different folders keep the order
 * they came in.
 */
#include "Backup/FileNameOrdering.h"

#include <algorithm>
#include <string>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

void sortByFileName(std::vector<std::filesystem::path>& paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
        // The locale is fixed, so the order does not follow the user's language.
        return unicode::localizedStandardCompare(a.filename().string(), b.filename().string(), "root") < 0;
    });
}

}  // namespace korvel
