#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "KORVELCore/Stores/KORVELDataStoreRecovery.h"

namespace korvel {

// Writes what read-only Session recovery can still offer into a folder the user chose: the
// readable records, the unsaved edits when there are any, a manifest with the reason, and copies
// of the store file and its sidecars.
//
// Blocking; call it from background tasks only. It stops with CancellationError once `stop` is
// requested.
class KORVELSessionRecoveryExport {
public:
    virtual ~KORVELSessionRecoveryExport() = default;

    // Returns the recovery folder written inside `destination`. Refuses a destination inside the
    // application's data folder.
    virtual std::filesystem::path exportRecovery(const std::filesystem::path& storeURL, const KORVELDataStoreSnapshot& healthy,
                                                 const std::optional<KORVELDataStoreSnapshot>& unsaved, const std::string& reason,
                                                 const std::filesystem::path& destination, const std::stop_token& stop) = 0;
};

}  // namespace korvel
