/*
 * Stores the three selection flags as a JSON object and reads them back.
 */
#include "Backup/KORVELBackupSelection.h"

namespace korvel {

JSON toJSON(const KORVELBackupSelection& selection) {
    return JSONObjectWriter()
        .field("notebooks", selection.notebooks)
        .field("history", selection.history)
        .field("archive", selection.archive)
        .take();
}

void fromJSON(const JSON& json, KORVELBackupSelection& out) {
    const JSONObjectReader reader(json);
    // Filled aside and copied at the end, so a decoding failure halfway leaves `out` as it was.
    KORVELBackupSelection selection;
    reader.required("notebooks", selection.notebooks);
    reader.required("history", selection.history);
    reader.required("archive", selection.archive);
    out = selection;
}

}  // namespace korvel
