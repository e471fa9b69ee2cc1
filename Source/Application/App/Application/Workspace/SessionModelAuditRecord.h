#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "LocalModels/LocalModelAuditMetadata.h"

namespace korvel {

// One Local model identity (identifier and revision, as sent) that served requests of a Session,
// with its catalogue data. The Session's model details list them. Plain value; any thread.
struct SessionModelAuditRecord {
    std::string modelID;
    std::string revision;
    std::int64_t requestCount = 0;  // distinct request identifiers sent with this identity
    std::optional<LocalModelAuditMetadata> metadata;  // for exactly this identifier and revision

    // modelID, "@", revision.
    std::string id() const { return modelID + "@" + revision; }

    // The identities of the Session's Local request snapshots (Client requests are left out), in
    // order of first appearance; a request whose snapshot several turns carry counts once.
    // `catalogue` may be null.
    static std::vector<SessionModelAuditRecord> records(const KORVELSession& session, const CuratedModelCatalogue* catalogue);

    friend bool operator==(const SessionModelAuditRecord&, const SessionModelAuditRecord&) = default;
};

}  // namespace korvel
