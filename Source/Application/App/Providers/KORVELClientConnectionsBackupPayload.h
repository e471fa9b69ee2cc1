#pragma once

#include <optional>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "Providers/KORVELClientBoundCredential.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

// The portable form of the user's Client connections inside a Client backup: each connection
// without what belongs to this machine or records its earlier use (credential slot, fetch date,
// stored test, capability records), optionally with its secret bound to its destination, and the
// default target of new Sessions. A payload can come from an untrusted file, so `validate`
// checks all of it before anything is restored. Secrets travel in clear here; protecting them is
// the job of the archive around the payload. Plain value; any thread.
struct KORVELClientConnectionsBackupPayload {
    static constexpr std::size_t maximumEntries = 32;
    static constexpr std::size_t maximumHeaderNameBytes = 256;

    struct Entry {
        ProviderConnection configuration;
        std::optional<KORVELClientBoundCredential> credential;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::vector<Entry> entries;
    std::optional<KORVELProviderTarget> defaultTarget;

    // Whether any entry carries a credential.
    bool containsCredentials() const;

    // Returns when the payload is acceptable, with secrets only where `allowsCredentials`;
    // otherwise throws the first failure as ProviderClientError::invalid, passing the endpoint
    // policy's and the capability path's own refusals on unchanged. Texts compare as canonically
    // equivalent Unicode.
    void validate(bool allowsCredentials) const;

    friend bool operator==(const KORVELClientConnectionsBackupPayload&, const KORVELClientConnectionsBackupPayload&) = default;
};

// `defaultTarget` and `credential` are omitted when absent; dates follow the coding form of the
// writer or reader.
JSON toJSON(const KORVELClientConnectionsBackupPayload::Entry& entry);
void fromJSON(const JSON& json, KORVELClientConnectionsBackupPayload::Entry& out);
JSON toJSON(const KORVELClientConnectionsBackupPayload& payload);
void fromJSON(const JSON& json, KORVELClientConnectionsBackupPayload& out);

}  // namespace korvel
