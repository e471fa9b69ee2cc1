/*
 * Gives the summary record its equality, JSON form and hash, with texts compared by sameText and
 * hashed by textHash so that equal summaries can hash alike.
 */
#include "KORVELCore/Sessions/KORVELSessionSummary.h"

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/RecordTextComparison.h"

namespace korvel {

bool operator==(const KORVELSessionSummary& a, const KORVELSessionSummary& b) {
    return a.id == b.id && sameText(a.text, b.text) && a.sourceTurnIDs == b.sourceTurnIDs && a.createdAt == b.createdAt;
}

JSON toJSON(const KORVELSessionSummary& summary) {
    return JSONObjectWriter()
        .field("id", summary.id)
        .field("text", summary.text)
        .field("sourceTurnIDs", summary.sourceTurnIDs)
        .field("createdAt", summary.createdAt)
        .field("provenance", summary.provenance)
        .take();
}

// Fills a local value first, so a read that throws leaves `out` as it was.
void fromJSON(const JSON& json, KORVELSessionSummary& out) {
    const JSONObjectReader reader(json);
    KORVELSessionSummary summary;
    reader.required("id", summary.id);
    reader.required("text", summary.text);
    reader.required("sourceTurnIDs", summary.sourceTurnIDs);
    reader.required("createdAt", summary.createdAt);
    reader.required("provenance", summary.provenance);
    out = std::move(summary);
}

}  // namespace korvel

std::size_t std::hash<korvel::KORVELSessionSummary>::operator()(const korvel::KORVELSessionSummary& s) const {
    using namespace korvel;
    std::size_t seed = hashCombine(hashOf(s.id), textHash(s.text));
    for (const auto& id : s.sourceTurnIDs) seed = hashCombine(seed, hashOf(id));
    // Equality skips the provenance, which does no harm here while it has one case. With a second
    // case, operator== would have to compare it too, or equal summaries could hash differently.
    return hashCombine(seed, hashValues(s.createdAt, rawValue(s.provenance)));
}
