/*
 * Sorts the Folders in place by a chain of comparisons, each reached only when the ones before it
 * tie.
 */
#include "Application/Workspace/NotebookFolderOrder.h"

#include <algorithm>
#include <string>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

void sortFoldersForDisplay(std::vector<KORVELNotebookFolder>& folders, std::string_view localeID) {
    if (folders.size() < 2) return;
    std::sort(folders.begin(), folders.end(), [localeID](const KORVELNotebookFolder& a, const KORVELNotebookFolder& b) {
        if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
        if (const int order = unicode::localizedStandardCompare(a.name, b.name, localeID); order != 0) return order < 0;
        if (a.name != b.name) return a.name < b.name;
        // std::sort is not stable, so without this last step Folders with equal order and name
        // could change places between calls.
        return a.id < b.id;
    });
}

}  // namespace korvel
