/*
 * Carries a settings snapshot through JSON unchanged; decoding accepts an object with whatever
 * keys and refuses other JSON values.
 */
#include "Backup/KORVELBackupRecords.h"

namespace korvel {

JSON toJSON(const KORVELSystemSettingsSnapshot& snapshot) { return snapshot.values; }

void fromJSON(const JSON& json, KORVELSystemSettingsSnapshot& out) {
    if (!json.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "expected an object");
    out.values = json;
}

}  // namespace korvel
