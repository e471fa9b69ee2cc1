/*
 * Builds the journal record from an accepted attachment and converts it to and from its stored
 * JSON text. Writing goes through the ordered form, which fixes the key order; reading parses the
 * text and then fills the record field by field. The schema version is read but not compared here,
 * so callers must check it.
 */
#include "Attachments/PendingAttachmentCommit.h"

namespace korvel {

PendingAttachmentCommit PendingAttachmentCommit::staging(const KORVELAcceptedAttachment& attachment, Date createdAt) {
    PendingAttachmentCommit record;
    record.attachmentID = attachment.id;
    record.displayName = attachment.displayName;
    // Only the last component is kept, so a display name such as "reports/may.pdf" gives
    // "may.pdf", while displayName keeps the full text.
    record.relativeFileName = lastPathComponent(attachment.displayName);
    record.byteCount = attachment.byteCount;
    record.contentSHA256 = attachment.contentSHA256;
    record.createdAt = createdAt;
    return record;
}

OrderedJSON toOrderedJSON(const PendingAttachmentCommit& record) {
    // The time is written as its plain number whatever date form the calling thread uses.
    return OrderedJSONObjectWriter()
        .field("schemaVersion", record.schemaVersion)
        .field("attachmentID", record.attachmentID.uuidString())
        .field("displayName", record.displayName)
        .field("relativeFileName", record.relativeFileName)
        .field("byteCount", record.byteCount)
        .field("contentSHA256", record.contentSHA256)
        .field("createdAt", record.createdAt.timeIntervalSinceReferenceDate)
        .take();
}

JSON toJSON(const PendingAttachmentCommit& record) { return JSON(toOrderedJSON(record)); }

void fromJSON(const JSON& json, PendingAttachmentCommit& out) {
    const JSONObjectReader reader(json);
    // Filled locally and moved out last, so a missing or mistyped field throws with `out`
    // unchanged.
    PendingAttachmentCommit record;
    reader.required("schemaVersion", record.schemaVersion);
    reader.required("attachmentID", record.attachmentID);
    reader.required("displayName", record.displayName);
    reader.required("relativeFileName", record.relativeFileName);
    reader.required("byteCount", record.byteCount);
    reader.required("contentSHA256", record.contentSHA256);
    // Read as a plain double to match the writer, independent of any date form in use.
    record.createdAt = Date{reader.required<double>("createdAt")};
    out = std::move(record);
}

std::string encodedPendingAttachmentCommit(const PendingAttachmentCommit& record) {
    // Building the object and dumping it both sit inside the try, so a type error from either step
    // reaches callers as EncodingError.
    try {
        return toOrderedJSON(record).dump();
    } catch (const OrderedJSON::type_error& error) {
        throw EncodingError(error.what());
    }
}

PendingAttachmentCommit decodedPendingAttachmentCommit(std::string_view text) {
    // A bare top-level value, such as a lone number, is refused before any field is looked up.
    return decodeJSONText<PendingAttachmentCommit>(text, JSONReadOptions{.requireContainerAtTop = true});
}

}  // namespace korvel
