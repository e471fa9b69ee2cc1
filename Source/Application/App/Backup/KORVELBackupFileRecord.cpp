/*
 * Converts a file record to and from JSON under the same three keys, which must stay alike in both
 * directions.
 */
#include "Backup/KORVELBackupFileRecord.h"

namespace korvel {

JSON toJSON(const KORVELBackupFileRecord& record) {
    return JSONObjectWriter()
        .field("relativePath", record.relativePath)
        .field("byteCount", record.byteCount)
        .field("sha256", record.sha256)
        .take();
}

void fromJSON(const JSON& json, KORVELBackupFileRecord& out) {
    const JSONObjectReader reader(json);
    KORVELBackupFileRecord record;
    reader.required("relativePath", record.relativePath);
    reader.required("byteCount", record.byteCount);
    reader.required("sha256", record.sha256);
    // Assigned last, so a throw while reading leaves `out` untouched.
    out = std::move(record);
}

}  // namespace korvel
