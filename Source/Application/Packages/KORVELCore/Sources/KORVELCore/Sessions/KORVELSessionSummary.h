#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

enum class KORVELSummaryProvenance { userAuthored };

template <>
struct EnumCoding<KORVELSummaryProvenance> {
    static constexpr std::array<std::pair<KORVELSummaryProvenance, std::string_view>, 1> cases{
        {{KORVELSummaryProvenance::userAuthored, "userAuthored"}}};
};

// The user's summary of earlier turns that a Session may hold; the summary-plus-recent strategy
// sends it in place of the turns it names.
struct KORVELSessionSummary {
    UUID id;
    std::string text;
    std::vector<UUID> sourceTurnIDs;
    Date createdAt;
    KORVELSummaryProvenance provenance = KORVELSummaryProvenance::userAuthored;

    // Compares id, text (canonical equivalence), sourceTurnIDs in order and createdAt; the
    // provenance has a single case.
    friend bool operator==(const KORVELSessionSummary& a, const KORVELSessionSummary& b);
};

// All five keys required and always written.
JSON toJSON(const KORVELSessionSummary& summary);
void fromJSON(const JSON& json, KORVELSessionSummary& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELSessionSummary> {
    std::size_t operator()(const korvel::KORVELSessionSummary& summary) const;
};
