/*
 * Converts the export manifest and its nested records to JSON and back, with one
 * `toJSON`/`fromJSON` pair per record type. The pair for the whole manifest names the nested
 * records as fields, and their own overloads convert them. `encodeSessionExportManifest` and
 * `decodeSessionExportManifest` are the entry points for the stored bytes: both set the ISO-8601
 * date form before any conversion starts, because the overloads themselves use whatever form is
 * current. A key has to be spelt the same, and be required or optional alike, in both halves of a
 * pair.
 */
#include "Export/KORVELSessionExportManifest.h"

namespace korvel {

using Manifest = KORVELSessionExportManifest;

// Also the default value of `notes`, so a newly built manifest has these texts without a call. A
// decoded manifest keeps the notes it was stored with, since `notes` is a required key there;
// editing a text here changes new exports only.
std::vector<std::string> KORVELSessionExportManifest::standardNotes() {
    return {
        "This export is independent of KORVEL's Core Data implementation.",
        "Third-party Local model output is exported as stored and is not reviewed, approved, or guaranteed by KORVEL.",
        "Output artifact persistence is not implemented in this development increment.",
    };
}

// `field` writes its key even for false or empty text, while `optional` leaves the key out when
// there is no value. A Session outside a project therefore has no "projectID" key, but still has
// "isPinned": false.
JSON toJSON(const Manifest::Session& session) {
    return JSONObjectWriter()
        .field("id", session.id)
        .field("title", session.title)
        .field("createdAtUTC", session.createdAtUTC)
        .field("updatedAtUTC", session.updatedAtUTC)
        .field("isPinned", session.isPinned)
        .field("isArchived", session.isArchived)
        .optional("projectID", session.projectID)
        .optional("projectName", session.projectName)
        .optional("summary", session.summary)
        .take();
}

void fromJSON(const JSON& json, Manifest::Session& out) {
    const JSONObjectReader reader(json);
    // Filled locally and moved to `out` only after the last key has been read, so a missing or
    // malformed key that throws leaves the caller's object as it was. The other readers here
    // follow the same pattern.
    Manifest::Session session;
    reader.required("id", session.id);
    reader.required("title", session.title);
    reader.required("createdAtUTC", session.createdAtUTC);
    reader.required("updatedAtUTC", session.updatedAtUTC);
    reader.required("isPinned", session.isPinned);
    reader.required("isArchived", session.isArchived);
    reader.optional("projectID", session.projectID);
    reader.optional("projectName", session.projectName);
    reader.optional("summary", session.summary);
    out = std::move(session);
}

// The turn's own times are already text and pass through unchanged; dates inside `requestSnapshot`
// and `generationMetrics` are formatted during this call, in the current date form.
JSON toJSON(const Manifest::Turn& turn) {
    return JSONObjectWriter()
        .field("id", turn.id)
        .field("requestID", turn.requestID)
        .field("role", turn.role)
        .field("text", turn.text)
        .field("state", turn.state)
        .field("modelID", turn.modelID)
        .field("modelRevision", turn.modelRevision)
        .field("createdAtUTC", turn.createdAtUTC)
        .optional("completedAtUTC", turn.completedAtUTC)
        .optional("errorCode", turn.errorCode)
        .optional("errorMessage", turn.errorMessage)
        .optional("requestSnapshot", turn.requestSnapshot)
        .optional("generationMetrics", turn.generationMetrics)
        .take();
}

// `role` and `state` are read as plain text and not compared with the words the header lists, so a
// caller that branches on them has to handle other values.
void fromJSON(const JSON& json, Manifest::Turn& out) {
    const JSONObjectReader reader(json);
    Manifest::Turn turn;
    reader.required("id", turn.id);
    reader.required("requestID", turn.requestID);
    reader.required("role", turn.role);
    reader.required("text", turn.text);
    reader.required("state", turn.state);
    reader.required("modelID", turn.modelID);
    reader.required("modelRevision", turn.modelRevision);
    reader.required("createdAtUTC", turn.createdAtUTC);
    reader.optional("completedAtUTC", turn.completedAtUTC);
    reader.optional("errorCode", turn.errorCode);
    reader.optional("errorMessage", turn.errorMessage);
    reader.optional("requestSnapshot", turn.requestSnapshot);
    reader.optional("generationMetrics", turn.generationMetrics);
    out = std::move(turn);
}

JSON toJSON(const Manifest::Model& model) {
    return JSONObjectWriter()
        .field("modelID", model.modelID)
        .field("immutableRevision", model.immutableRevision)
        .field("classification", model.classification)
        .field("metadataStatus", model.metadataStatus)
        .optional("displayName", model.displayName)
        .optional("publisher", model.publisher)
        .optional("repository", model.repository)
        .optional("licence", model.licence)
        .optional("commercialUse", model.commercialUse)
        .optional("modelPage", model.modelPage)
        .take();
}

void fromJSON(const JSON& json, Manifest::Model& out) {
    const JSONObjectReader reader(json);
    // Starts with the default classification and metadata status, but both keys are required, so
    // the stored texts replace them and a default never stands in for an absent key.
    Manifest::Model model;
    reader.required("modelID", model.modelID);
    reader.required("immutableRevision", model.immutableRevision);
    reader.required("classification", model.classification);
    reader.required("metadataStatus", model.metadataStatus);
    reader.optional("displayName", model.displayName);
    reader.optional("publisher", model.publisher);
    reader.optional("repository", model.repository);
    reader.optional("licence", model.licence);
    reader.optional("commercialUse", model.commercialUse);
    reader.optional("modelPage", model.modelPage);
    out = std::move(model);
}

// `copied` is always written, and tells a reader which optional keys to expect. An attachment that
// could not be found has "copied": false and an "error", with no "relativePath". The function
// writes what the record holds and leaves that consistency to whoever fills it.
JSON toJSON(const Manifest::Attachment& attachment) {
    return JSONObjectWriter()
        .field("id", attachment.id)
        .field("requestID", attachment.requestID)
        .field("displayName", attachment.displayName)
        .optional("expectedSHA256", attachment.expectedSHA256)
        .field("copied", attachment.copied)
        .optional("relativePath", attachment.relativePath)
        .optional("byteCount", attachment.byteCount)
        .optional("actualSHA256", attachment.actualSHA256)
        .optional("error", attachment.error)
        .take();
}

void fromJSON(const JSON& json, Manifest::Attachment& out) {
    const JSONObjectReader reader(json);
    Manifest::Attachment attachment;
    reader.required("id", attachment.id);
    reader.required("requestID", attachment.requestID);
    reader.required("displayName", attachment.displayName);
    reader.optional("expectedSHA256", attachment.expectedSHA256);
    reader.required("copied", attachment.copied);
    reader.optional("relativePath", attachment.relativePath);
    reader.optional("byteCount", attachment.byteCount);
    reader.optional("actualSHA256", attachment.actualSHA256);
    reader.optional("error", attachment.error);
    out = std::move(attachment);
}

// Used for the entries of both `files` and `artifacts`, so a key changed here changes both lists.
JSON toJSON(const Manifest::FileRecord& record) {
    return JSONObjectWriter()
        .field("relativePath", record.relativePath)
        .field("byteCount", record.byteCount)
        .field("sha256", record.sha256)
        .take();
}

void fromJSON(const JSON& json, Manifest::FileRecord& out) {
    const JSONObjectReader reader(json);
    Manifest::FileRecord record;
    reader.required("relativePath", record.relativePath);
    reader.required("byteCount", record.byteCount);
    reader.required("sha256", record.sha256);
    out = std::move(record);
}

// The order of these calls does not affect the output, as the JSON object sorts its keys. Empty
// lists are still written as [], which the reader needs because it requires those keys.
JSON toJSON(const Manifest& manifest) {
    return JSONObjectWriter()
        .field("schema", manifest.schema)
        .field("exportedAtUTC", manifest.exportedAtUTC)
        .field("application", manifest.application)
        .field("applicationVersion", manifest.applicationVersion)
        .optional("applicationBuild", manifest.applicationBuild)
        .field("session", manifest.session)
        .field("files", manifest.files)
        .field("models", manifest.models)
        .field("turns", manifest.turns)
        .field("attachments", manifest.attachments)
        .field("artifacts", manifest.artifacts)
        .field("notes", manifest.notes)
        .take();
}

void fromJSON(const JSON& json, Manifest& out) {
    const JSONObjectReader reader(json);
    Manifest manifest;
    // Taken as found, not compared with `schemaIdentifier`: a manifest naming another schema still
    // decodes if its required keys are present and well formed.
    reader.required("schema", manifest.schema);
    reader.required("exportedAtUTC", manifest.exportedAtUTC);
    reader.required("application", manifest.application);
    reader.required("applicationVersion", manifest.applicationVersion);
    reader.optional("applicationBuild", manifest.applicationBuild);
    reader.required("session", manifest.session);
    reader.required("files", manifest.files);
    reader.required("models", manifest.models);
    reader.required("turns", manifest.turns);
    reader.required("attachments", manifest.attachments);
    reader.required("artifacts", manifest.artifacts);
    reader.required("notes", manifest.notes);
    out = std::move(manifest);
}

std::string encodeSessionExportManifest(const Manifest& manifest) {
    // Must come before `toJSON`, which turns the nested dates into text, and stays in force until
    // the function returns.
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    const JSON json = toJSON(manifest);
    try {
        // Text that is not valid UTF-8 is detected here, not in `toJSON`: a title containing the
        // byte 0xFF becomes a JSON string without complaint and makes `dump` throw. The handler
        // rethrows that as EncodingError, so callers need not know the JSON library's exception
        // types.
        return json.dump(2);
    } catch (const JSON::type_error& error) {
        throw EncodingError(std::string("the export manifest cannot be written as UTF-8 JSON: ") + error.what());
    }
}

Manifest decodeSessionExportManifest(std::string_view bytes) {
    // Has to match the form used for encoding, or the nested dates would not be understood. That
    // form holds whole seconds, so a nested date at 03:04:05.250 comes back as 03:04:05 and its
    // record no longer compares equal to the original.
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    return decodeJSON<Manifest>(readJSON(bytes));
}

}  // namespace korvel
