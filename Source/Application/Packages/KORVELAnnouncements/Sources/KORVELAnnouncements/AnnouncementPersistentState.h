#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELAnnouncements/AnnouncementHistory.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// What "NewsState.json" holds: the exact bytes of the last accepted feed with its revision and
// canonical digest, and the history. Default-constructed it is the empty state (no feed, an
// empty history). A consistent state has either no feed and then no revision, digest, history
// revision or entity tag, or a verified feed whose revision and canonical digest match, whose
// revision the history carries and whose items all have records; the state storage enforces
// that when it loads.
struct AnnouncementPersistentState {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::optional<std::string> signedFeed;
    std::optional<std::int64_t> highestRevision;
    std::optional<std::string> canonicalDigest;
    AnnouncementHistory history;

    friend bool operator==(const AnnouncementPersistentState&, const AnnouncementPersistentState&) = default;
};

// Keys "schemaVersion", "history" (required), "signedFeed" (standard padded Base64 on one line),
// "highestRevision", "canonicalDigest" (left out when absent; null reads as absent); unknown keys
// are ignored.
JSON toJSON(const AnnouncementPersistentState& state);
void fromJSON(const JSON& json, AnnouncementPersistentState& state);

// The state file's bytes: compact, keys sorted at every depth, "/" escaped as `\/` inside strings,
// history dates in whole UTC seconds. Throws AnnouncementVerificationError
// `canonicalisationFailed` should a number not be whole (none of the state's are).
std::string announcementStateFileBytes(const AnnouncementPersistentState& state);
// Reads the state file's bytes (either form of "/"). Throws the JSON reader's error and
// DecodingError unchanged.
AnnouncementPersistentState announcementStateFromFileBytes(std::string_view bytes);

}  // namespace korvel
