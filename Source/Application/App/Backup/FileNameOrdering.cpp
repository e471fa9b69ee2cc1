#include "Backup/FileNameOrdering.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>

namespace korvel {

void sortByFileName(std::vector<std::filesystem::path>& paths) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !collator) {
        std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
        return;
    }
    // Secondary strength tells accents apart but not case.
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    std::stable_sort(paths.begin(), paths.end(), [&](const auto& a, const auto& b) {
        UErrorCode compareStatus = U_ZERO_ERROR;
        const std::string left = a.filename().string();
        const std::string right = b.filename().string();
        return collator->compareUTF8(left, right, compareStatus) == UCOL_LESS;
    });
}

}  // namespace korvel
