/*
 * Converts a Session to and from the named column values of one stored record and computes the
 * hash that serves as its revision. Writing takes two steps: encodePayloads turns the nested parts
 * into JSON text, then apply combines that text with the scalar fields into the full column list.
 * Reading reverses this in a single call, tolerant of absent values but not of damaged payloads.
 * Columns and revision both pin the thread's date form while converting, so neither depends on
 * what the caller has set. The column names are repeated in the reading and writing code and must
 * agree.
 */
#include "KORVELCore/Stores/SessionRecordMapping.h"

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace {

// Payload columns are always written and read with dates as numbers, whatever form a caller on
// this thread has asked for.
template <class Value>
std::optional<Value> decodeColumn(const StoredRecord& record, std::string_view field) {
    // An absent field and a stored NULL both give nullopt, leaving the default to the caller.
    // Anything else must decode, or the read fails.
    const StoredValue* stored = record.value(field);
    if (stored == nullptr || std::holds_alternative<std::monostate>(*stored)) return std::nullopt;
    const auto* blob = std::get_if<StoredBlob>(stored);
    try {
        // Thrown inside the try on purpose: a wrong storage class ends in the same corrupt-payload
        // error as bytes that do not parse.
        if (blob == nullptr) throw DecodingError(DecodingError::Kind::typeMismatch, "not bytes");
        // Scoped to this block, so the override also ends when decoding throws.
        const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
        return decodeJSONText<Value>(blob->bytes);
    } catch (const Error&) {
    } catch (const JSON::exception&) {
    }
    // Reached only from the two empty handlers above, since success returns from inside the try.
    // The record's id may itself be missing, so it is passed on as an optional.
    throw CoreDataSessionRepositoryError::corruptSessionPayload(record.uuid("id"), std::string(field));
}

template <class Value>
std::string encodeColumn(const KORVELSession& session, const Value& value, std::string_view field) {
    // Failures of the conversion and of the JSON writer both fall through to the single throw at
    // the end, which names the Session and the column. Other exceptions, such as running out of
    // memory, pass through unchanged.
    try {
        const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
        // Strict: text that is not UTF-8 fails here instead of being stored altered, which would
        // give the stored Session another revision than the one just saved.
        return toJSON(value).dump(-1, ' ', false, JSON::error_handler_t::strict);
    } catch (const Error&) {
    } catch (const JSON::exception&) {
    }
    throw CoreDataSessionRepositoryError::sessionPayloadEncodingFailed(session.id, std::string(field));
}

// An empty optional becomes an empty StoredValue, so the column is written as NULL and a value
// from an earlier save does not linger.
StoredValue optionalValue(const std::optional<UUID>& id) { return id ? storedValue(*id) : StoredValue{}; }
StoredValue optionalValue(const std::optional<std::string>& text) { return text ? StoredValue{*text} : StoredValue{}; }

}  // namespace

KORVELSession SessionRecordMapping::session(const StoredRecord& record) {
    KORVELSession session;
    // The empty list stands in only for an absent or NULL column; damaged bytes have already
    // thrown inside decodeColumn. The order of the decodes decides which column is reported when
    // several are damaged, so moving them changes the error callers see.
    session.turns = decodeColumn<std::vector<KORVELTurn>>(record, "turnsData").value_or(std::vector<KORVELTurn>{});
    session.contextSummary = decodeColumn<KORVELSessionSummary>(record, "contextSummaryData");
    session.attachmentRejections =
        decodeColumn<std::vector<KORVELRejectedAttachment>>(record, "attachmentRejectionsData").value_or(std::vector<KORVELRejectedAttachment>{});
    session.attachments =
        decodeColumn<std::vector<KORVELAcceptedAttachment>>(record, "attachmentsData").value_or(std::vector<KORVELAcceptedAttachment>{});

    if (const auto character = record.string("companionCharacter")) {
        // An absent character is fine, but an unknown one must throw: if it were read as no
        // character, the next save would write NULL over the stored value.
        session.companionCharacter = enumFromRaw<KORVELCompanionCharacter>(*character);
        if (!session.companionCharacter) {
            throw CoreDataSessionRepositoryError::corruptSessionPayload(record.uuid("id"), "companionCharacter");
        }
    }

    const auto id = record.uuid("id");
    // The substitute id is not written back, so it cannot be used to find this row again.
    session.id = id ? *id : UUID::random();
    session.title = record.string("title").value_or(std::string(recoveredTitle));
    session.createdAt = record.date("createdAt").value_or(distantPast);
    session.updatedAt = record.date("updatedAt").value_or(distantPast);
    session.isPinned = record.boolean("isPinned").value_or(false);
    session.isArchived = record.boolean("isArchived").value_or(false);
    session.projectID = record.uuid("projectID");
    session.folderID = record.uuid("folderID");
    session.selectedModelID = record.string("selectedModelID");
    session.selectedModelRevision = record.string("selectedModelRevision");

    session.providerTarget = decodeColumn<KORVELProviderTarget>(record, "providerTargetData");
    // Kept as plain text and not parsed here, so malformed JSON in this column does not make the
    // read fail.
    session.brightArcConfigurationJSON = record.string("brightArcConfigurationJSON");
    return session;
}

// Touches no store, so a caller that runs it first has either all payloads or an exception. Lists
// are encoded even when empty; the two optional payloads stay unset and become NULL in apply.
EncodedSessionPayloads SessionRecordMapping::encodePayloads(const KORVELSession& session) {
    EncodedSessionPayloads payloads;
    payloads.turns = encodeColumn(session, session.turns, "turnsData");
    if (session.contextSummary) payloads.contextSummary = encodeColumn(session, *session.contextSummary, "contextSummaryData");
    payloads.attachmentRejections = encodeColumn(session, session.attachmentRejections, "attachmentRejectionsData");
    payloads.attachments = encodeColumn(session, session.attachments, "attachmentsData");
    if (session.providerTarget) payloads.providerTarget = encodeColumn(session, *session.providerTarget, "providerTargetData");
    return payloads;
}

std::vector<std::pair<std::string, StoredValue>> SessionRecordMapping::apply(const KORVELSession& session,
                                                                             const EncodedSessionPayloads& payloads) {
    // Payloads go in as bytes, not as text, because decodeColumn rejects any non-NULL value that
    // is not a StoredBlob.
    const auto optionalBytes = [](const std::optional<std::string>& bytes) { return bytes ? storedBytes(*bytes) : StoredValue{}; };
    return {
        {"id", storedValue(session.id)},
        {"title", session.title},
        {"createdAt", storedValue(session.createdAt)},
        {"updatedAt", storedValue(session.updatedAt)},
        {"isPinned", storedBoolean(session.isPinned)},
        {"isArchived", storedBoolean(session.isArchived)},
        {"projectID", optionalValue(session.projectID)},
        {"folderID", optionalValue(session.folderID)},
        {"selectedModelID", optionalValue(session.selectedModelID)},
        {"selectedModelRevision", optionalValue(session.selectedModelRevision)},
        {"companionCharacter", session.companionCharacter ? StoredValue{std::string(rawValue(*session.companionCharacter))} : StoredValue{}},
        {"brightArcConfigurationJSON", optionalValue(session.brightArcConfigurationJSON)},
        {"providerTargetData", optionalBytes(payloads.providerTarget)},
        {"turnsData", storedBytes(payloads.turns)},
        {"contextSummaryData", optionalBytes(payloads.contextSummary)},
        {"attachmentRejectionsData", storedBytes(payloads.attachmentRejections)},
        {"attachmentsData", storedBytes(payloads.attachments)},
    };
}

// Canonical text makes the hash independent of key order, so equal Sessions get equal revisions.
// Changing how any field is turned into JSON also changes the revision of Sessions already stored.
// Unlike in encodeColumn, encoder errors are not wrapped here.
std::string SessionRecordMapping::revision(const KORVELSession& session) {
    // Without a fixed form, the same Session could hash differently depending on the date form the
    // calling thread has in effect.
    const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
    return SHA256::hex(canonicalJSONText(toJSON(session)));
}

}  // namespace korvel
