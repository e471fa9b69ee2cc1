#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

class ProviderConnectionStore;

// Which saved API key a settings view shows: at most one, for one connection in one saved
// `version`, or the connection whose key could not be read at the last reveal. Held only in view
// state: never stored, exported or logged. The key's bytes are overwritten whenever it is dropped
// (hidden, replaced, cleared or destroyed), so no copy of the disclosure is made. Main thread only.
class ProviderAPIKeyDisclosure final {
public:
    struct Revealed {
        UUID id;
        UUID version;
        std::string key;
    };

    ProviderAPIKeyDisclosure() = default;
    ~ProviderAPIKeyDisclosure();
    ProviderAPIKeyDisclosure(const ProviderAPIKeyDisclosure&) = delete;
    ProviderAPIKeyDisclosure& operator=(const ProviderAPIKeyDisclosure&) = delete;

    // Whether the connection has a saved key to show: an authentication that sends one and a
    // credential reference. Reads no keyring.
    static bool hasSavedKey(const ProviderConnection& connection);

    const std::optional<Revealed>& revealed() const { return revealed_; }
    const std::optional<UUID>& failedConnectionID() const { return failedConnectionID_; }

    // Hides the key when this very row (`connection` as shown, its id and version) reveals it;
    // otherwise reveals the saved key of the stored connection with that id and version, read
    // through `store`. A key that cannot be read or fails the secret rule marks the connection as
    // failed instead; a stored connection that vanished, changed version or has no saved key
    // shows nothing. Either way whatever was shown before is dropped first.
    void toggle(const ProviderConnection& connection, const ProviderConnectionStore& store);
    // Drops the key and the failure mark.
    void clear();

private:
    std::optional<Revealed> revealed_;
    std::optional<UUID> failedConnectionID_;
};

}  // namespace korvel
