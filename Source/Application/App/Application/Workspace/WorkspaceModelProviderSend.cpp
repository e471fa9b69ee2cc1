/*
 * Sends prompts to Client connections and checks what goes out with them. A send verifies the
 * mode, the Session and its bound connection version, then builds a request snapshot, validates
 * its size and attachments and stamps it with the connection's identity. A question about the
 * model's identity is answered by the app at that point, before a credential is read; other
 * prompts go on to generation. The same identity and instructions are derived again to check an
 * existing snapshot against its Session. Binding a Session to a target stores the connection
 * version that later sends compare.
 */
#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Attachments/KORVELAttachmentVocabulary.h"
#include "KORVELCore/Context/KORVELContextBuilder.h"
#include "KORVELCore/Context/KORVELModelIdentityDisclosure.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELCore/Sessions/KORVELUserFriendlyName.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderClientError.h"

namespace korvel {

namespace {

constexpr std::string_view unverifiedClientIdentityMessage =
    "KORVEL could not verify the selected Client model identity. Review the connection before sending.";
constexpr std::string_view unsupportedMediaMessage =
    "This Client connection sends text, searchable document text and enabled images. Audio, video and scanned/native-PDF input "
    "are not implemented for provider connections; exclude them from this request.";
constexpr std::string_view imageCapableConnectionMessage =
    "This Client connection accepts text, searchable document text and images. Exclude audio, video or scanned/native-PDF context "
    "before sending.";
constexpr std::string_view imageSendingDisabledMessage =
    "Image sending is not enabled for this Client model. In Settings → Client → Models, discover image support or set Image input "
    "to Enabled, then reselect the model in this Session. You can instead exclude earlier images or choose No memory.";
constexpr std::string_view missingManagedReferenceMessage =
    "An image is missing its managed reference. Reattach the original image before sending.";

std::string privateModeMessage() { return PrivateModeError(PrivateModeError::Case::localModelsOnly).description(); }

}  // namespace

// The version is stored twice, in the target and beside it. A snapshot made under version 3
// therefore no longer equals the identity once the connection is at 4, even if its name and
// address are unchanged.
KORVELProviderRequestIdentity WorkspaceModel::expectedProviderIdentity(const ProviderConnection& connection, const std::string& modelID) {
    KORVELProviderRequestIdentity identity;
    identity.target = KORVELProviderTarget{connection.id, modelID, connection.version};
    identity.configurationVersion = connection.version;
    identity.connectionName = connection.name;
    identity.baseURL = connection.baseURL;
    identity.protocolName = std::string(providerProtocolName);
    return identity;
}

// Returns true once the prompt is answered by the app or handed to generation. Some refusals set
// errorMessage, while others, such as a blank prompt or a missing connection, only return false.
bool WorkspaceModel::sendProviderPrompt(const std::string& prompt, const UUID& sessionID, KORVELContextStrategy strategy,
                                        std::int64_t maxOutputTokens, const std::vector<KORVELAcceptedAttachment>& attachments,
                                        const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                                        std::optional<KORVELCompanionCharacter> requestedCharacter) {
    assertOnMain();
    const std::string trimmed(unicode::trimmingWhitespace(prompt));
    // Checked first, so Private Mode answers with its own message even when the prompt is blank.
    if (privateModePreferences_->isEnabled()) {
        errorMessage.set(privateModeMessage());
        return false;
    }
    if (trimmed.empty()) return false;
    if (!canSend(sessionID)) return false;
    const KORVELSession* found = findSession(sessionID);
    if (found == nullptr) return false;
    // The Sessions lie in contiguous storage, so the distance from the first one is the index: 2
    // for the third Session. It holds only as long as the list is not reordered.
    const std::size_t sessionIndex = static_cast<std::size_t>(found - sessions().data());
    if (!found->providerTarget) return false;
    const KORVELProviderTarget target = *found->providerTarget;
    const std::optional<ProviderConnection> connection = providers_->connection(target.connectionID);
    if (!connection) return false;
    // A target without a version is refused too. A Session bound at version 3 cannot send once the
    // connection is at 4, until selectProviderTarget binds it again.
    if (!target.configurationVersion || *target.configurationVersion != connection->version) return false;

    // A request may give a companion to a Session that has none, but may not replace the one it
    // has.
    if (requestedCharacter && found->companionCharacter && *requestedCharacter != *found->companionCharacter) {
        errorMessage.set(std::string(otherCompanionMessage));
        return false;
    }
    const std::optional<KORVELCompanionCharacter> character = requestedCharacter ? requestedCharacter : found->companionCharacter;
    const KORVELProviderRequestIdentity identity = expectedProviderIdentity(*connection, target.modelID);
    const std::optional<std::string> userFriendlyName = KORVELUserFriendlyName::normalized(personalisationPreferences_->storedName());

    const auto question = KORVELModelIdentityDisclosure::identityQuestion(trimmed, !attachments.empty(), userFriendlyName, character);
    const std::optional<std::string>& nameAnswer = question.nameAnswer;
    const bool identityQuestion = question.asked();

    std::optional<std::string> instructions;
    if (!identityQuestion) {
        instructions = KORVELModelIdentityDisclosure::personalisedProviderInstructions(identity, character, userFriendlyName);
        // Missing instructions are fine for a plain request. With a companion or a name they mean
        // that the personalisation could not be expressed, and sending would silently drop it.
        if ((character || userFriendlyName) && !instructions) {
            errorMessage.set(std::string(unverifiedClientIdentityMessage));
            return false;
        }
    }

    KORVELRequestSnapshot snapshot;
    try {
        const KORVELSession copy = *found;
        // The revision is empty and the persona absent, since a Client request carries companion
        // instructions instead. An identity question takes the no-memory strategy whatever the
        // caller chose, and an unresolved output limit becomes 0.
        const KORVELContextBuildArguments arguments{
            .requestID = UUID::random(),
            .capturedAt = now(),
            .modelID = target.modelID,
            .modelRevision = "",
            .session = copy,
            .directPrompt = trimmed,
            .strategy = identityQuestion ? KORVELContextStrategy::noMemory : strategy,
            .maxOutputTokens = connection->resolvedOutputTokenLimit(maxOutputTokens).value_or(0),
            .attachments = attachments,
            .excludedAutomaticAttachmentIDs = excludedAutomaticAttachmentIDs,
            .pdfProcessingMode = KORVELPDFProcessingMode::text,
            .policy = providerContextPolicy,
            .retryOfRequestID = std::nullopt,
            .persona = std::nullopt,
            .companionProviderInstructions = instructions,
            .companionCharacter = character,
            .userFriendlyName = userFriendlyName};
        snapshot = KORVELContextBuilder::buildSnapshot(arguments);
        validateProviderAttachments(snapshot, *connection);
    } catch (...) {
        errorMessage.set(errorDescription(std::current_exception()));
        return false;
    }
    // Set before the two paths part, so an answer from the app and a sent request carry the same
    // identity.
    snapshot.provider = identity;

    if (identityQuestion) {
        // An answer about the name goes first; the model's identity is described only when there
        // is none.
        const std::optional<std::string> answer = nameAnswer ? nameAnswer : KORVELModelIdentityDisclosure::providerAnswer(identity, character);
        if (!answer) {
            errorMessage.set(std::string(unverifiedClientIdentityMessage));
            return false;
        }
        acceptAppModelDisclosure(*answer, snapshot, sessionIndex, requestedCharacter);
        return true;
    }

    // Read only after the snapshot has passed validation. If reading fails, the Session has not
    // been changed yet.
    std::optional<std::string> credential;
    try {
        credential = providers_->credential(*connection, "");
    } catch (...) {
        errorMessage.set(errorDescription(std::current_exception()));
        return false;
    }
    // The Session adopts the companion only here, past all the refusals above, so a rejected send
    // does not bind it to one.
    if (requestedCharacter && !found->companionCharacter) {
        const KORVELSession adopted = editSession(sessionID, [&](KORVELSession& session) { session.companionCharacter = requestedCharacter; });
        (void)persist(adopted);
    }
    beginProviderGeneration(snapshot, *connection, credential, sessionID, sessionIndex);
    return true;
}

// Throws at the first violation and returns normally if the request may go out. The size limit is
// counted in bytes, not characters.
void WorkspaceModel::validateProviderAttachments(const KORVELRequestSnapshot& snapshot, const ProviderConnection& connection) {
    if (snapshot.transmittedText.size() > maximumProviderTransmittedBytes) throw ProviderClientError::limit();
    const bool imagesEnabled = connection.imageInputEnabled(snapshot.modelID);
    const std::vector<RuntimeMediaReference> media = snapshot.mediaReferences.value_or(std::vector<RuntimeMediaReference>{});

    for (const RuntimeMediaReference& reference : media) {
        if (reference.kind != KORVELMediaKind::image) throw ProviderClientError::invalid(std::string(unsupportedMediaMessage));
    }
    // Audio and video are refused by format even when no media reference exists for them. Doing
    // this before the general check below gives them the more specific message.
    for (const KORVELAttachmentReference& reference : snapshot.attachmentReferences) {
        if (reference.format == KORVELAttachmentFormat::audio || reference.format == KORVELAttachmentFormat::video) {
            throw ProviderClientError::invalid(std::string(unsupportedMediaMessage));
        }
    }
    // With images enabled, a refusal must concern another kind of input, so the message lists what
    // is accepted. With images disabled, it explains how to enable them.
    const std::string_view capabilityMessage = imagesEnabled ? imageCapableConnectionMessage : imageSendingDisabledMessage;
    for (const KORVELAttachmentReference& reference : snapshot.attachmentReferences) {
        if (!reference.format) throw ProviderClientError::invalid(std::string(capabilityMessage));
        const KORVELModelInputModality modality = inputModality(*reference.format);
        const bool accepted = modality == KORVELModelInputModality::text || modality == KORVELModelInputModality::document ||
                              (modality == KORVELModelInputModality::image && imagesEnabled);
        if (!accepted) throw ProviderClientError::invalid(std::string(capabilityMessage));
    }
    // The loop above has already refused image attachments in this case. What remains is an image
    // reference without such an attachment.
    if (!media.empty() && !imagesEnabled) throw ProviderClientError::invalid(std::string(imageSendingDisabledMessage));

    // Image attachments and media references must pair up one to one. For images A and B, the
    // references A, B pass; A alone fails the final comparison, as does A, B, C; and A, A fails at
    // the second insert.
    std::set<UUID> imageAttachments;
    for (const KORVELAttachmentReference& reference : snapshot.attachmentReferences) {
        if (reference.format == KORVELAttachmentFormat::image) imageAttachments.insert(reference.id);
    }
    std::set<UUID> referenced;
    for (const RuntimeMediaReference& reference : media) {
        if (!referenced.insert(reference.attachmentID).second) {
            throw ProviderClientError::invalid(std::string(missingManagedReferenceMessage));
        }
    }
    if (referenced != imageAttachments) throw ProviderClientError::invalid(std::string(missingManagedReferenceMessage));
}

// Derives the identity and the instructions from the connection and Session as they are now and
// compares them with the snapshot. A changed connection or companion therefore makes an older
// snapshot invalid.
bool WorkspaceModel::providerCompanionSnapshotIsValid(const KORVELRequestSnapshot& snapshot, const KORVELSession& session,
                                                      const ProviderConnection& connection, bool allowLegacyMIREOForRetry) {
    if (!snapshot.provider || *snapshot.provider != expectedProviderIdentity(connection, snapshot.modelID)) return false;
    // The stored name must already be in normalised form, so normalising it again may change
    // nothing.
    if (KORVELUserFriendlyName::normalized(snapshot.userFriendlyName) != snapshot.userFriendlyName) return false;
    const std::optional<KORVELCompanionCharacter> character = session.companionCharacter;
    const std::optional<std::string> current =
        KORVELModelIdentityDisclosure::personalisedProviderInstructions(*snapshot.provider, character, snapshot.userFriendlyName);
    if ((character || snapshot.userFriendlyName) && !current) return false;
    // Two absent values compare equal, so a plain request without companion or name passes here.
    if (snapshot.companionProviderInstructions == current) return true;

    // The exception for retries is narrow: the companion is oska, no name is set and current
    // instructions exist. It then accepts a snapshot with no instructions or with exactly those
    // that mireoProviderInstructions gives now.
    if (!allowLegacyMIREOForRetry || character != KORVELCompanionCharacter::oska || snapshot.userFriendlyName || !current) return false;
    if (!snapshot.companionProviderInstructions) return true;
    const std::optional<std::string> legacy = KORVELModelIdentityDisclosure::mireoProviderInstructions(*snapshot.provider);
    return legacy && *snapshot.companionProviderInstructions == *legacy;
}

bool WorkspaceModel::selectProviderTarget(const KORVELProviderTarget& target, const UUID& sessionID) {
    assertOnMain();
    if (privateModePreferences_->isEnabled()) {
        errorMessage.set(privateModeMessage());
        return false;
    }
    if (!admitPersistenceMutation(sessionID)) return false;
    // The target must not change under a running request, whose Session would then name another
    // connection than the one in use.
    if (isFactoryResetInProgress() || isRequestActive(sessionID)) return false;
    const KORVELSession* found = findSession(sessionID);
    if (found == nullptr || found->isArchived) return false;
    if (!providers_->available(target)) return false;
    const std::optional<ProviderConnection> connection = providers_->connection(target.connectionID);
    if (!connection) return false;
    const KORVELSession bound = editSession(sessionID, [&](KORVELSession& session) {
        // The version comes from the connection and not from the target passed in. That is what
        // lets the version check in sendProviderPrompt succeed until the connection changes again.
        session.providerTarget = KORVELProviderTarget{connection->id, target.modelID, connection->version};
        session.updatedAt = now();
    });
    (void)persist(bound);
    return true;
}

}  // namespace korvel
