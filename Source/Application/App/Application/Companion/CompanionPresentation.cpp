/*
 * Turns the companion's Session, its request and the Reader's activity into the status, animation
 * and action flags its window shows. make copies identities and flags, finds the newest assistant
 * turn, checks whether the Reader is on a turn of this Session, and then picks one status row by
 * priority from those results. The permits functions run later: they compare the presentation the
 * user acted on with a fresh one and refuse when the Session or the turn differs.
 */
#include "Application/Companion/CompanionPresentation.h"

#include <algorithm>

#include "Runtime/RuntimeRequestProgressTitle.h"

namespace korvel {

namespace {

using Phase = SessionRequestPhase::Case;

struct Row {
    std::string status;
    CompanionAnimation animation;
};

Row requestRow(const CompanionPresentation::Inputs& inputs) {
    switch (inputs.phase.kind) {
        case Phase::waiting: return {"Waiting for capacity", CompanionAnimation::waiting};
        // This function is reached with a request present, so an idle phase means the request has
        // not entered a phase yet, not that the Session is ready.
        case Phase::idle: return {"Preparing request", CompanionAnimation::working};
        case Phase::releasingModel: return {"Releasing model", CompanionAnimation::waiting};
        case Phase::preparingModel: return {"Preparing model", CompanionAnimation::working};
        case Phase::preflighting:
        case Phase::generating:
            // A reported progress stage is more precise than the phase and takes its place in the
            // text; without one the phase decides.
            if (inputs.progress) return {std::string(runtimeRequestProgressTitle(inputs.progress->stage)), CompanionAnimation::working};
            return {inputs.phase.kind == Phase::generating ? "Generating response" : "Preparing request", CompanionAnimation::working};
    }
    return {"Preparing request", CompanionAnimation::working};
}

}  // namespace

CompanionPresentation CompanionPresentation::make(const Inputs& inputs) {
    CompanionPresentation p;
    const KORVELSession* session = inputs.session;
    if (session != nullptr) p.sessionID = session->id;
    p.sessionTitle = session != nullptr ? session->title : "No Session selected";
    p.requestID = inputs.requestID;
    p.isStopping = inputs.isStopping;
    // A hard stop needs a request to act on, so the offer is dropped when there is none.
    p.offersHardStop = inputs.offersHardStop && inputs.requestID.has_value();
    p.isProvider = session != nullptr && session->providerTarget.has_value();

    const KORVELTurn* latest = nullptr;
    if (session != nullptr) {
        // Searching from the back skips later user turns: for assistant A, user, assistant B, user
        // it finds B.
        const auto found = std::find_if(session->turns.rbegin(), session->turns.rend(),
                                        [](const KORVELTurn& turn) { return turn.role == KORVELTurnRole::assistant; });
        if (found != session->turns.rend()) latest = &*found;
    }
    if (latest != nullptr) p.latestAssistantID = latest->id;
    // While a new request runs, the previous answer must not trigger its reaction again. A
    // streaming or cancelled answer leaves the reaction empty.
    if (!p.requestID && latest != nullptr) {
        if (latest->state == KORVELTurnState::completed) p.terminalReaction = CompanionAnimation::review;
        if (latest->state == KORVELTurnState::failed) p.terminalReaction = CompanionAnimation::failed;
    }
    // A streaming answer may be read too, as soon as it has some final text.
    p.canRead = inputs.readerEnabled && latest != nullptr && !latest->finalAnswerText().empty();
    p.canFocusComposer = session != nullptr && !session->isArchived;
    p.canStop = p.requestID.has_value();

    const ReaderActivity& reader = inputs.readerActivity;
    // A speaking preview is left out, since it reads no turn of the conversation.
    const bool readsSource = (reader.kind == ReaderActivity::Kind::speaking && !reader.isPreview) ||
                             reader.kind == ReaderActivity::Kind::waitingForMoreText;
    if (readsSource && session != nullptr &&
        std::any_of(session->turns.begin(), session->turns.end(), [&](const KORVELTurn& turn) { return turn.id.uuidString() == reader.sourceID; })) {
        p.readingSourceID = reader.sourceID;
    }

    Row row;
    // The order of the branches is the priority. Stopping comes before reading, and reading before
    // the request: when a stop is under way while the Reader speaks, the row says "Stopping…" and
    // not "Reading aloud".
    if (session == nullptr) {
        row = {"Open Companion Mode to start a conversation", CompanionAnimation::idle};
    } else if (p.isStopping && p.offersHardStop) {
        row = {p.isProvider ? "Disconnect available" : "Hard Stop available", CompanionAnimation::waiting};
    } else if (p.isStopping) {
        row = {"Stopping\u2026", CompanionAnimation::waiting};
    } else if (p.readingSourceID && reader.kind == ReaderActivity::Kind::speaking) {
        row = {"Reading aloud", CompanionAnimation::working};
    } else if (p.readingSourceID && reader.kind == ReaderActivity::Kind::waitingForMoreText) {
        row = {"Waiting for more text", CompanionAnimation::waiting};
    } else if (!p.requestID) {
        if (session->isArchived) {
            row = {"Archived Session", CompanionAnimation::idle};
        } else if (latest != nullptr && latest->state == KORVELTurnState::completed) {
            row = {"Response ready", CompanionAnimation::review};
        } else if (latest != nullptr && latest->state == KORVELTurnState::cancelled) {
            row = {"Response stopped", CompanionAnimation::idle};
        } else if (latest != nullptr && latest->state == KORVELTurnState::failed) {
            row = {"Response needs attention", CompanionAnimation::failed};
        } else {
            row = {"Ready", CompanionAnimation::idle};
        }
    } else {
        row = requestRow(inputs);
    }
    p.status = std::move(row.status);
    p.animation = row.animation;
    return p;
}

bool CompanionPresentation::permitsReadingStop(const CompanionPresentation& current) const {
    // Both values must be present, because two empty optionals compare equal and would permit a
    // stop with nothing being read.
    return sessionID && current.sessionID == sessionID && readingSourceID && current.readingSourceID == readingSourceID;
}

bool CompanionPresentation::permitsReadLatest(const CompanionPresentation& current) const {
    // canRead comes from the current presentation, as the Reader may have been switched off since
    // the displayed one was made.
    return sessionID && current.sessionID == sessionID && latestAssistantID && current.latestAssistantID == latestAssistantID && current.canRead;
}

}  // namespace korvel
