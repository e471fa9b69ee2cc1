/*
 * Builds, derives, compares, stores and hashes the record of one request. The three builders, for
 * a first direct prompt, a retry and a fallback to another model, all finish in make, which
 * settles the user's name. The derived ones work on a copy, so the snapshot they start from stays
 * unchanged and the new one points back to an earlier request by ID. Decoding does not pass
 * through make and keeps the fields as stored. A new field needs a place in equality, both JSON
 * functions and, if it is to count there, the hash, and a decision whether a fallback may inherit
 * it.
 */
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"

#include <utility>

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/RecordTextComparison.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

KORVELRequestSnapshot KORVELRequestSnapshot::make(KORVELRequestSnapshot fields) {
    // An explicit name wins; the persona's name only fills a gap, and if that is absent too the
    // field stays absent. A decoded snapshot whose name sits only in its persona gains the
    // top-level copy when it is next retried.
    if (!fields.userFriendlyName && fields.persona) fields.userFriendlyName = fields.persona->userFriendlyName;
    return fields;
}

KORVELRequestSnapshot KORVELRequestSnapshot::directTextNoMemory(const UUID& requestID, Date capturedAt, std::string modelID,
                                                                std::string modelRevision, std::string prompt,
                                                                std::int64_t maxOutputTokens, std::optional<UUID> retryOfRequestID) {
    KORVELRequestSnapshot snapshot;
    snapshot.schemaVersion = currentSchemaVersion;
    snapshot.requestID = requestID;
    snapshot.capturedAt = capturedAt;
    snapshot.modelID = std::move(modelID);
    snapshot.modelRevision = std::move(modelRevision);
    snapshot.contextStrategy = KORVELContextStrategy::noMemory;

    // Both sizes are taken while prompt still holds its text, before the move further down. An e
    // followed by a combining accent counts as 1 character but 3 UTF-8 bytes.
    const auto characters = static_cast<std::int64_t>(unicode::graphemeCount(prompt));
    const auto bytes = static_cast<std::int64_t>(prompt.size());
    snapshot.budget.directPromptCharacters = characters;
    snapshot.budget.directPromptUTF8Bytes = bytes;
    // With no memory or attachments the prompt is the whole transmission, so the transmitted sizes
    // equal the direct ones.
    snapshot.budget.transmittedCharacters = characters;
    snapshot.budget.transmittedUTF8Bytes = bytes;
    // The requested maximum stands in both output fields here; the token fields that need a
    // measurement are left absent.
    snapshot.budget.runtimeOutputCapTokens = maxOutputTokens;
    snapshot.budget.effectiveOutputTokens = maxOutputTokens;
    snapshot.budget.measurementNote = std::string(directTextMeasurementNote);

    snapshot.parameters.requestedMaxOutputTokens = maxOutputTokens;
    snapshot.parameters.effectiveMaxOutputTokens = maxOutputTokens;
    // The copy has to come before the move on the next statement; in the other order directPrompt
    // could not rely on prompt still holding its text.
    snapshot.directPrompt = prompt;
    snapshot.transmittedText = std::move(prompt);
    snapshot.omissions = {std::string(noMemoryOmission), std::string(noAttachmentsOmission)};
    snapshot.retryOfRequestID = retryOfRequestID;
    return make(std::move(snapshot));
}

KORVELRequestSnapshot KORVELRequestSnapshot::retried(const UUID& newRequestID, Date newCapturedAt, const UUID& retryOf) const {
    // Everything not set below carries over, including the schema version, the texts, the budget
    // and any fallback origin. The earlier request's ID comes from the caller and is not read from
    // this snapshot, so the caller decides which request the retry refers to.
    KORVELRequestSnapshot snapshot = *this;
    snapshot.requestID = newRequestID;
    snapshot.capturedAt = newCapturedAt;
    snapshot.retryOfRequestID = retryOf;
    return make(std::move(snapshot));
}

KORVELRequestSnapshot KORVELRequestSnapshot::fallingBack(const UUID& newRequestID, Date newCapturedAt, std::string newModelID,
                                                         std::string newModelRevision, RuntimeErrorCode reasonCode,
                                                         std::string reason, std::optional<KORVELPersonaSnapshot> newPersona) const {
    // The prompt, context, media, budget and any retry link carry over, while what belongs to the
    // old model is replaced or cleared below.
    KORVELRequestSnapshot snapshot = *this;
    snapshot.schemaVersion = currentSchemaVersion;
    snapshot.requestID = newRequestID;
    snapshot.capturedAt = newCapturedAt;
    snapshot.modelID = std::move(newModelID);
    snapshot.modelRevision = std::move(newModelRevision);
    // Returns to what was asked for, dropping a limit worked out for the previous model: with 2048
    // requested and 512 effective, the fallback starts again at 2048.
    snapshot.parameters.effectiveMaxOutputTokens = parameters.requestedMaxOutputTokens;
    // The unqualified names read this object, not the copy, whose own ID and model were already
    // overwritten. Falling back from A to B and then to C records B as the origin in C's snapshot;
    // the link to A remains only in B's.
    snapshot.fallbackFromRequestID = requestID;
    snapshot.fallbackFromModelID = modelID;
    snapshot.fallbackFromModelRevision = modelRevision;
    snapshot.fallbackReasonCode = reasonCode;
    snapshot.fallbackReason = std::move(reason);
    // The copy would otherwise carry the first request's provider details into a request made for
    // another model.
    snapshot.provider.reset();
    snapshot.brightArc.reset();
    // Replaces the old persona even when the new one is absent. A user name already in the copy
    // stays, because make only fills a missing one.
    snapshot.persona = std::move(newPersona);
    snapshot.companionProviderInstructions.reset();
    return make(std::move(snapshot));
}

bool operator==(const KORVELRequestSnapshot& a, const KORVELRequestSnapshot& b) {
    // Request ID and capture time take part, so a retry given a new ID differs from its source
    // even when it sends the same text. Turn IDs, attachments and media compare in order.
    return a.schemaVersion == b.schemaVersion && a.requestID == b.requestID && a.capturedAt == b.capturedAt &&
           sameText(a.modelID, b.modelID) && sameText(a.modelRevision, b.modelRevision) && a.contextStrategy == b.contextStrategy &&
           sameText(a.directPrompt, b.directPrompt) && sameText(a.transmittedText, b.transmittedText) &&
           a.includedTurnIDs == b.includedTurnIDs && a.attachmentReferences == b.attachmentReferences &&
           a.mediaReferences == b.mediaReferences && a.parameters == b.parameters && a.budget == b.budget &&
           sameTexts(a.omissions, b.omissions) && a.retryOfRequestID == b.retryOfRequestID &&
           a.includedSummaryID == b.includedSummaryID && a.contextAssemblyVersion == b.contextAssemblyVersion &&
           a.fallbackFromRequestID == b.fallbackFromRequestID && sameText(a.fallbackFromModelID, b.fallbackFromModelID) &&
           sameText(a.fallbackFromModelRevision, b.fallbackFromModelRevision) && a.fallbackReasonCode == b.fallbackReasonCode &&
           sameText(a.fallbackReason, b.fallbackReason) && a.provider == b.provider && a.brightArc == b.brightArc &&
           a.persona == b.persona && sameText(a.companionProviderInstructions, b.companionProviderInstructions) &&
           sameText(a.userFriendlyName, b.userFriendlyName);
}

JSON toJSON(const KORVELRequestSnapshot& snapshot) {
    // An absent media list leaves its key out while an empty one is still handed over as present,
    // the same distinction that equality and the hash keep.
    return JSONObjectWriter()
        .field("schemaVersion", snapshot.schemaVersion)
        .field("requestID", snapshot.requestID)
        .field("capturedAt", snapshot.capturedAt)
        .field("modelID", snapshot.modelID)
        .field("modelRevision", snapshot.modelRevision)
        .field("contextStrategy", snapshot.contextStrategy)
        .field("directPrompt", snapshot.directPrompt)
        .field("transmittedText", snapshot.transmittedText)
        .field("includedTurnIDs", snapshot.includedTurnIDs)
        .field("attachmentReferences", snapshot.attachmentReferences)
        .optional("mediaReferences", snapshot.mediaReferences)
        .field("parameters", snapshot.parameters)
        .field("budget", snapshot.budget)
        .field("omissions", snapshot.omissions)
        .optional("retryOfRequestID", snapshot.retryOfRequestID)
        .optional("includedSummaryID", snapshot.includedSummaryID)
        .optional("contextAssemblyVersion", snapshot.contextAssemblyVersion)
        .optional("fallbackFromRequestID", snapshot.fallbackFromRequestID)
        .optional("fallbackFromModelID", snapshot.fallbackFromModelID)
        .optional("fallbackFromModelRevision", snapshot.fallbackFromModelRevision)
        .optional("fallbackReasonCode", snapshot.fallbackReasonCode)
        .optional("fallbackReason", snapshot.fallbackReason)
        .optional("provider", snapshot.provider)
        .optional("brightArc", snapshot.brightArc)
        .optional("persona", snapshot.persona)
        .optional("companionProviderInstructions", snapshot.companionProviderInstructions)
        .optional("userFriendlyName", snapshot.userFriendlyName)
        .take();
}

void fromJSON(const JSON& json, KORVELRequestSnapshot& out) {
    const JSONObjectReader reader(json);
    // Reads go into a local snapshot, so an exception from a nested persona, budget or other part
    // leaves the caller's snapshot untouched.
    KORVELRequestSnapshot snapshot;
    reader.required("schemaVersion", snapshot.schemaVersion);
    reader.required("requestID", snapshot.requestID);
    reader.required("capturedAt", snapshot.capturedAt);
    reader.required("modelID", snapshot.modelID);
    reader.required("modelRevision", snapshot.modelRevision);
    reader.required("contextStrategy", snapshot.contextStrategy);
    reader.required("directPrompt", snapshot.directPrompt);
    reader.required("transmittedText", snapshot.transmittedText);
    reader.required("includedTurnIDs", snapshot.includedTurnIDs);
    reader.required("attachmentReferences", snapshot.attachmentReferences);
    // The optional reads let a record without these keys decode with the fields absent; turning
    // one into a required read would reject such a record.
    reader.optional("mediaReferences", snapshot.mediaReferences);
    reader.required("parameters", snapshot.parameters);
    reader.required("budget", snapshot.budget);
    reader.required("omissions", snapshot.omissions);
    reader.optional("retryOfRequestID", snapshot.retryOfRequestID);
    reader.optional("includedSummaryID", snapshot.includedSummaryID);
    reader.optional("contextAssemblyVersion", snapshot.contextAssemblyVersion);
    reader.optional("fallbackFromRequestID", snapshot.fallbackFromRequestID);
    reader.optional("fallbackFromModelID", snapshot.fallbackFromModelID);
    reader.optional("fallbackFromModelRevision", snapshot.fallbackFromModelRevision);
    reader.optional("fallbackReasonCode", snapshot.fallbackReasonCode);
    reader.optional("fallbackReason", snapshot.fallbackReason);
    reader.optional("provider", snapshot.provider);
    reader.optional("brightArc", snapshot.brightArc);
    reader.optional("persona", snapshot.persona);
    reader.optional("companionProviderInstructions", snapshot.companionProviderInstructions);
    reader.optional("userFriendlyName", snapshot.userFriendlyName);
    out = std::move(snapshot);
}

}  // namespace korvel

namespace {

// Media references compare field by field with plain byte texts; these fields identify one.
std::size_t mediaReferenceHash(const korvel::RuntimeMediaReference& reference) {
    // References that differ only in their PDF plan get the same hash and are left to equality to
    // tell apart.
    return korvel::hashValues(reference.attachmentID, reference.kind, reference.managedRelativePath, reference.mediaType,
                              reference.byteCount, reference.sha256);
}

}  // namespace

std::size_t std::hash<korvel::KORVELRequestSnapshot>::operator()(const korvel::KORVELRequestSnapshot& s) const {
    using namespace korvel;
    // Texts are hashed one by one through textHash because equality compares them with sameText,
    // while plain values can share a hashValues call.
    std::size_t seed = hashValues(s.schemaVersion, s.requestID, s.capturedAt);
    seed = hashCombine(seed, textHash(s.modelID));
    seed = hashCombine(seed, textHash(s.modelRevision));
    seed = hashCombine(seed, hashOf(s.contextStrategy));
    seed = hashCombine(seed, textHash(s.directPrompt));
    seed = hashCombine(seed, textHash(s.transmittedText));
    for (const auto& id : s.includedTurnIDs) seed = hashCombine(seed, hashOf(id));
    // The count goes in ahead of the elements, so the length of the list influences the hash as
    // well as its contents.
    seed = hashCombine(seed, s.attachmentReferences.size());
    for (const auto& reference : s.attachmentReferences) seed = hashCombine(seed, std::hash<KORVELAttachmentReference>{}(reference));
    // Absent mixes in 0, an empty list 1 and a list of two 3, so absent and empty stay apart.
    seed = hashCombine(seed, s.mediaReferences ? s.mediaReferences->size() + 1 : 0);
    if (s.mediaReferences) {
        for (const auto& reference : *s.mediaReferences) seed = hashCombine(seed, mediaReferenceHash(reference));
    }
    seed = hashCombine(seed, std::hash<KORVELGenerationParameters>{}(s.parameters));
    seed = hashCombine(seed, std::hash<KORVELRequestBudget>{}(s.budget));
    seed = hashCombine(seed, textHash(s.omissions));
    seed = hashCombine(seed, hashValues(s.retryOfRequestID, s.includedSummaryID, s.contextAssemblyVersion, s.fallbackFromRequestID));
    seed = hashCombine(seed, textHash(s.fallbackFromModelID));
    seed = hashCombine(seed, textHash(s.fallbackFromModelRevision));
    seed = hashCombine(seed, hashOf(s.fallbackReasonCode));
    seed = hashCombine(seed, textHash(s.fallbackReason));
    // Adding 1 keeps a present value whose own hash is 0 from looking like an absent one; the two
    // lines below do the same.
    seed = hashCombine(seed, s.provider ? std::hash<KORVELProviderRequestIdentity>{}(*s.provider) + 1 : 0);
    seed = hashCombine(seed, s.brightArc ? std::hash<RuntimeBrightArcRequest>{}(*s.brightArc) + 1 : 0);
    seed = hashCombine(seed, s.persona ? std::hash<KORVELPersonaSnapshot>{}(*s.persona) + 1 : 0);
    seed = hashCombine(seed, textHash(s.companionProviderInstructions));
    return hashCombine(seed, textHash(s.userFriendlyName));
}
