/*
 * A cancelled or failed assistant turn is run again from the request snapshot stored on it.
 * canRetry compares that snapshot with the present Session, connection or model, and
 * retryGeneration repeats the check before it builds a new request from the old one. Both split on
 * whether the snapshot names a provider, not on what the Session has selected now. Refusals after
 * the persistence check set errorMessage and start nothing.
 */
#include <exception>
#include <string>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Context/KORVELModelIdentityDisclosure.h"
#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel {

namespace {

constexpr std::string_view cannotRetryMessage =
    "KORVEL could not retry this request. Select and prepare the same Local model revision, then try again.";
constexpr std::string_view unverifiedClientIdentityMessage =
    "KORVEL could not verify the selected Client model identity. Review the connection before retrying.";
constexpr std::string_view unverifiedLocalIdentityMessage =
    "KORVEL could not verify the selected Local model identity. Review the model before retrying.";

bool isRetryableAssistantTurn(const KORVELTurn& turn) {
    return turn.role == KORVELTurnRole::assistant && (turn.state == KORVELTurnState::cancelled || turn.state == KORVELTurnState::failed);
}

// Busy statuses pass as well; whether this Session has an active request of its own is a separate
// test, which canRetry makes first.
bool admitsLocalRetry(RuntimeStatus status) {
    return status == RuntimeStatus::ready || status == RuntimeStatus::preflighting || status == RuntimeStatus::waiting ||
           status == RuntimeStatus::generating;
}

}  // namespace

// Answers without changing anything. A turn without a snapshot cannot be retried, because there is
// nothing to rebuild the request from.
bool WorkspaceModel::canRetry(const KORVELTurn& turn, const KORVELSession& session) const {
    assertOnMain();
    if (!turn.requestSnapshot) return false;
    const KORVELRequestSnapshot& snapshot = *turn.requestSnapshot;

    if (snapshot.provider) {
        const KORVELProviderRequestIdentity& identity = *snapshot.provider;
        // Private mode rules out provider retries before the connection is even looked up; local
        // retries do not consult it.
        if (privateModePreferences_->isEnabled()) return false;
        const std::optional<ProviderConnection> connection = providers_->connection(identity.target.connectionID);
        if (!connection) return false;
        if (!providerCompanionSnapshotIsValid(snapshot, session, *connection, true)) return false;
        if (!isRetryableAssistantTurn(turn)) return false;
        if (!canSend(session.id)) return false;
        // The Session must still point at the target the request used, so a retry cannot go to a
        // provider the user has since switched away from.
        if (!session.providerTarget || *session.providerTarget != identity.target) return false;
        // The same connection ID is not enough: its version must also equal the one recorded with
        // the request.
        return connection->version == identity.configurationVersion;
    }

    if (!isRetryableAssistantTurn(turn)) return false;
    if (session.isArchived || isRequestActive(session.id)) return false;
    if (!admitsLocalRetry(runtimeStatusFor(session.id))) return false;
    if (!isModelLoaded(snapshot.modelID, session.id)) return false;
    const std::optional<CuratedModel> selected = selectedInstalledModel(session.id);
    // Both ID and revision must match, so the same model installed at another revision is refused.
    if (!selected || selected->id != snapshot.modelID || selected->revision != snapshot.modelRevision) return false;
    return personaSnapshotIsValid(snapshot, session.id);
}

void WorkspaceModel::retryGeneration(const UUID& requestID, const UUID& sessionID) {
    assertOnMain();
    // Comes before any lookup; when it refuses, this method sets no message of its own.
    if (!admitPersistenceMutation(sessionID)) return;
    const KORVELSession* session = findSession(sessionID);
    const KORVELTurn* turn = nullptr;
    if (session != nullptr) {
        // Searched from the end, so the request's latest assistant turn is chosen, as
        // assistantTurnIndex does for streaming.
        for (auto candidate = session->turns.rbegin(); candidate != session->turns.rend(); ++candidate) {
            if (candidate->requestID == requestID && candidate->role == KORVELTurnRole::assistant) {
                turn = &*candidate;
                break;
            }
        }
    }
    // A turn is set only if a Session was found, so the short-circuit order makes dereferencing
    // session valid in the last test.
    if (turn == nullptr || !turn->requestSnapshot || !canRetry(*turn, *session)) {
        errorMessage.set(std::string(cannotRetryMessage));
        return;
    }
    // Copied, because turn points into the Session list and must not be relied on once starting a
    // generation changes that list.
    const KORVELRequestSnapshot previous = *turn->requestSnapshot;
    // Pointer distance gives the position, which needs findSession to return an element of
    // sessions(): the third Session yields 2.
    const std::size_t sessionIndex = static_cast<std::size_t>(session - sessions().data());
    const bool oskaConversation = session->companionCharacter == KORVELCompanionCharacter::oska;

    if (previous.provider) {
        const KORVELProviderRequestIdentity identity = *previous.provider;
        // canRetry returns just a yes or no, so the connection is fetched again and checked for
        // absence again.
        const std::optional<ProviderConnection> connection = providers_->connection(identity.target.connectionID);
        if (!connection) {
            errorMessage.set(std::string(cannotRetryMessage));
            return;
        }
        std::optional<std::string> credential;
        // Fetched before the new request is built, so a failure here reports its own error text
        // and leaves nothing started.
        try {
            credential = providers_->credential(*connection, "");
        } catch (...) {
            errorMessage.set(errorDescription(std::current_exception()));
            return;
        }
        // The new request gets a fresh random ID and the current time, and is handed the ID of the
        // request it repeats.
        KORVELRequestSnapshot retried = previous.retried(UUID::random(), now(), previous.requestID);
        // Instructions already in the snapshot are kept; they are built only when missing, and
        // failing to build them stops the retry.
        if (oskaConversation && !retried.companionProviderInstructions) {
            retried.companionProviderInstructions = KORVELModelIdentityDisclosure::nylaProviderInstructions(identity);
            if (!retried.companionProviderInstructions) {
                errorMessage.set(std::string(unverifiedClientIdentityMessage));
                return;
            }
        }
        requestOperations_->beginProviderGeneration(*this, retried, *connection, credential, sessionID, sessionIndex);
        return;
    }

    KORVELRequestSnapshot retried = previous.retried(UUID::random(), now(), previous.requestID);
    if (oskaConversation && !retried.persona) {
        const std::optional<CuratedModel> selected = selectedInstalledModel(sessionID);
        std::optional<KORVELPersonaSnapshot> persona;
        // The persona is built from the installed model, so that model must be the exact revision
        // being retried. A mismatch leaves the persona empty and ends in the error below.
        if (selected && selected->id == retried.modelID && selected->revision == retried.modelRevision) {
            persona = KORVELPersonaSnapshot::nyla(*selected, std::nullopt);
        }
        if (!persona) {
            errorMessage.set(std::string(unverifiedLocalIdentityMessage));
            return;
        }
        retried.persona = std::move(persona);
    }
    prepareGeneration(retried, sessionID);
}

}  // namespace korvel
