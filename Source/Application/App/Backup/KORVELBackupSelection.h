#pragma once

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// Which kinds of saved data a data backup holds, or clearing Local data deletes: the Notebooks
// with their Folders, the Sessions that are not archived, and the archived Sessions.
struct KORVELBackupSelection {
    bool notebooks = false;
    bool history = false;
    bool archive = false;

    bool isEmpty() const { return !notebooks && !history && !archive; }
    friend bool operator==(const KORVELBackupSelection&, const KORVELBackupSelection&) = default;
};

// All three keys required; extra keys are passed over.
JSON toJSON(const KORVELBackupSelection& selection);
void fromJSON(const JSON& json, KORVELBackupSelection& out);

}  // namespace korvel
