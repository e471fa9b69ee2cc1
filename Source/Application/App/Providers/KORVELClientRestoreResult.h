#pragma once

#include <cstdint>

namespace korvel {

// What merging a Client backup into the connection store did, for the maintenance views to
// report. Plain value; any thread.
struct KORVELClientRestoreResult {
    std::int64_t restoredCount = 0;       // connections added
    std::int64_t keptExistingCount = 0;   // entries skipped: the store holds their identifier
    std::int64_t needsCredentialCount = 0;  // added without the secret their method needs; left disabled
    bool defaultTargetRestored = false;   // the backup's default target was adopted

    friend bool operator==(const KORVELClientRestoreResult&, const KORVELClientRestoreResult&) = default;
};

}  // namespace korvel
