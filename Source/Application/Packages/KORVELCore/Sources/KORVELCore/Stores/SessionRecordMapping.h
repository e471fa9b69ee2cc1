#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELCore/Stores/StoredRecord.h"

namespace korvel {

// The five JSON payload columns of one Session, encoded before any store work so that an encoding
// failure never leaves a half-written record.
struct EncodedSessionPayloads {
    std::string turns;
    std::optional<std::string> contextSummary;  // absent when the Session has no summary
    std::string attachmentRejections;
    std::string attachments;
    std::optional<std::string> providerTarget;  // absent when the Session has no provider target
};

// How a KORVELSession is kept as one `SessionRecord` row: scalar fields in columns of their own,
// collections and nested records as compact JSON (dates as seconds since 2001, UUIDs as text) in
// the payload columns. Stateless; safe on any thread.
struct SessionRecordMapping {
    static constexpr std::string_view entityName = "SessionRecord";
    // What a missing or wrongly typed date reads as: 0001-01-01T00:00:00Z.
    static constexpr Date distantPast{-63114076800.0};
    static constexpr std::string_view recoveredTitle = "Recovered Session";

    // Reads a row. Scalar attributes that are missing or of another storage class take their
    // defaults (a missing `id` a new random one on every read). A payload column that holds
    // something other than bytes or bytes that do not decode, and a `companionCharacter` that is
    // not exactly one raw value, throw CoreDataSessionRepositoryError::corruptSessionPayload naming
    // the first such attribute (payload columns first, in column order, then the character, then
    // `providerTargetData`).
    static KORVELSession session(const StoredRecord& record);

    // Throws CoreDataSessionRepositoryError::sessionPayloadEncodingFailed naming the first column
    // that cannot be written (a non-finite number, text that is not UTF-8).
    static EncodedSessionPayloads encodePayloads(const KORVELSession& session);

    // Every attribute of the record, in write order, each field without a value as NULL: a write
    // always replaces the whole stored Session. `payloads` must come from the same value.
    static std::vector<std::pair<std::string, StoredValue>> apply(const KORVELSession& session, const EncodedSessionPayloads& payloads);

    // The Session's revision: lowercase hexadecimal SHA-256 of its canonical JSON (every field,
    // keys sorted at every level). Throws the encoder's EncodingError for a non-finite number.
    static std::string revision(const KORVELSession& session);
};

}  // namespace korvel
