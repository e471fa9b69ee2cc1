/*
 * Groups a Session's local request snapshots by model and revision in one pass over the turns,
 * then makes one record for each group.
 */
#include "Application/Workspace/SessionModelAuditRecord.h"

#include <map>
#include <set>
#include <utility>

namespace korvel {

std::vector<SessionModelAuditRecord> SessionModelAuditRecord::records(const KORVELSession& session,
                                                                      const CuratedModelCatalogue* catalogue) {
    // Keyed by the pair itself, so an identifier holding "@" never merges with another identity.
    using Identity = std::pair<std::string, std::string>;
    // The map sorts by key, so the order of first appearance is kept separately.
    std::vector<Identity> order;
    std::map<Identity, std::set<UUID>> requests;
    for (const KORVELTurn& turn : session.turns) {
        if (!turn.requestSnapshot || turn.requestSnapshot->provider) continue;
        const KORVELRequestSnapshot& snapshot = *turn.requestSnapshot;
        Identity identity{snapshot.modelID, snapshot.modelRevision};
        // Adds an empty set only for a new identity, so `inserted` marks its first appearance.
        auto [entry, inserted] = requests.try_emplace(identity);
        if (inserted) order.push_back(identity);
        // A set, so repeats collapse: two turns of request A and one of request B count as 2.
        entry->second.insert(snapshot.requestID);
    }
    std::vector<SessionModelAuditRecord> records;
    records.reserve(order.size());
    for (const Identity& identity : order) {
        records.push_back({
            .modelID = identity.first,
            .revision = identity.second,
            .requestCount = static_cast<std::int64_t>(requests[identity].size()),
            .metadata = LocalModelAuditMetadata::resolve(identity.first, identity.second, catalogue),
        });
    }
    return records;
}

}  // namespace korvel
