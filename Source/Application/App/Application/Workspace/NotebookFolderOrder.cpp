#include "Application/Workspace/NotebookFolderOrder.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>
#include <string>

namespace korvel {

namespace {

// One collator per thread and locale: making one costs far more than sorting a few siblings, and
// an ICU collator must not be shared between threads.
const icu::Collator* collatorFor(std::string_view localeID) {
    thread_local std::string cachedLocale;
    thread_local std::unique_ptr<icu::Collator> cached;
    thread_local bool made = false;
    const std::string wanted = localeID.empty() ? std::string(icu::Locale::getDefault().getName()) : std::string(localeID);
    if (made && wanted == cachedLocale) return cached.get();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(wanted.c_str()), status));
    if (U_SUCCESS(status) && collator) {
        // Secondary strength tells accents apart but not case.
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    if (U_FAILURE(status)) collator.reset();
    cached = std::move(collator);
    cachedLocale = wanted;
    made = true;
    return cached.get();
}

}  // namespace

void sortFoldersForDisplay(std::vector<KORVELNotebookFolder>& folders, std::string_view localeID) {
    if (folders.size() < 2) return;
    const icu::Collator* collator = collatorFor(localeID);
    std::sort(folders.begin(), folders.end(), [collator](const KORVELNotebookFolder& a, const KORVELNotebookFolder& b) {
        if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
        if (collator != nullptr) {
            UErrorCode status = U_ZERO_ERROR;
            const UCollationResult order = collator->compareUTF8(a.name, b.name, status);
            if (U_SUCCESS(status) && order != UCOL_EQUAL) return order == UCOL_LESS;
        }
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
}

}  // namespace korvel
