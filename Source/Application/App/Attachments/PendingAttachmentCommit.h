#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The commit-journal record of one managed copy: written before the copy's first byte and
// removed once the Session that records the attachment is saved. It holds only what recognises
// the staged copy. Stored as one compact JSON object with exactly these seven keys, in this
// order; `attachmentID` is the upper-case UUID text and `createdAt` a number of seconds since
// 2001-01-01 UTC. Decoding needs all seven keys and ignores any others.
struct PendingAttachmentCommit {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    UUID attachmentID;
    std::string displayName;
    // The managed copy's file name: the last path component of the display name.
    std::string relativeFileName;
    std::int64_t byteCount = 0;
    std::string contentSHA256;
    Date createdAt;

    // The record of `attachment`, staged at `createdAt`.
    static PendingAttachmentCommit staging(const KORVELAcceptedAttachment& attachment, Date createdAt);

    friend bool operator==(const PendingAttachmentCommit&, const PendingAttachmentCommit&) = default;
};

OrderedJSON toOrderedJSON(const PendingAttachmentCommit& record);
JSON toJSON(const PendingAttachmentCommit& record);
void fromJSON(const JSON& json, PendingAttachmentCommit& out);

// The stored text: compact, without whitespace. Throws EncodingError (text that is not UTF-8, a
// non-finite time).
std::string encodedPendingAttachmentCommit(const PendingAttachmentCommit& record);
// Reads stored text. Throws JSONReaderError or DecodingError.
PendingAttachmentCommit decodedPendingAttachmentCommit(std::string_view text);

}  // namespace korvel
