/*
 * Decides what the composer's send button is at a given moment: its wording, identifier, enabled
 * state and action. sendControlInputs() first reads the view and workspace models into a plain
 * struct, and sendControlState() then maps that struct to a button without consulting any model.
 * canSubmitCurrentRequest() is the full test for sending, and its result travels in the struct as
 * canSubmit.
 */
#include "Views/Workspace/SessionSendGate.h"

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Companion/CompanionModelChoiceOperations.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

bool isBlank(const std::string& text) {
    // An empty string finds nothing either and counts as blank. The set is ASCII white space, so a
    // non-breaking space counts as text.
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

std::string sendTooltip(const SendControlInputs& in) {
    // The first match wins, so an archived Session that also has a model issue shows the restore
    // text. The tooltip follows canSend and not canSubmit: a blank draft disables the button but
    // keeps the ordinary send text.
    if (in.isArchived) return "Restore this Session before sending a message";
    if (in.companionModelIssue) return *in.companionModelIssue;
    if (in.pendingAttachmentModelIssue) return *in.pendingAttachmentModelIssue;
    if (in.hasActiveRequestInAnotherSession) return "Wait for the request in the other Session to finish or stop it";
    if (in.canSend) return sendMessageTooltip;
    return "Select an available model; review any changed provider connection";
}

}  // namespace

SendControlState sendControlState(const SendControlInputs& in) {
    using Kind = SendControlState::Kind;
    using Action = SendControlState::Action;
    // Only the send and stopping cases assign enabled; stop, hard stop and disconnect keep the
    // initial value of SendControlState.
    SendControlState state;
    if (!in.isRequestActive) {
        state.kind = Kind::send;
        state.label = "Send";
        state.symbol = "arrow.up.circle.fill";
        state.identifier = "send-message";
        state.tooltip = sendTooltip(in);
        state.hint = "Sends the message and pending attachments using the selected context strategy";
        state.enabled = in.canSubmit;
        state.prominent = true;
        state.action = Action::submit;
        return state;
    }
    // Shared by the stop and stopping states. The three seconds are wording only: nothing here
    // measures time, and canHardStopRequest alone brings up the stronger control.
    const std::string stopHint = in.isClientSession
                                     ? "Cancels only this provider request; Disconnect is offered after three seconds"
                                     : "Stops only this Session; offers Hard Stop after three seconds if generation continues";
    // Tested before isStoppingRequest because both can be true for a request that is slow to stop.
    // In the other order the disabled "Stopping…" button would hide the hard stop.
    if (in.canHardStopRequest) {
        state.kind = in.isClientSession ? Kind::disconnect : Kind::hardStop;
        state.label = in.isClientSession ? "Disconnect" : "Hard Stop";
        state.symbol = "xmark.octagon.fill";
        state.identifier = "hard-stop-generation";
        state.tooltip = in.isClientSession ? "Disconnect this HTTP request; provider-side processing may continue"
                                           : "Force-terminate this Session's worker and preserve partial output";
        state.hint = in.isClientSession ? "Closes this connection and preserves received output"
                                        : "Other Sessions remain available; waits for confirmed worker exit";
        state.destructive = true;
        state.action = Action::hardStopGeneration;
        return state;
    }
    // Stop and stopping share symbol, identifier and action, so the control keeps its identity
    // when a click turns one into the other.
    state.symbol = "stop.circle.fill";
    state.identifier = "stop-generation";
    state.hint = stopHint;
    state.accentTint = true;
    state.action = Action::cancelGeneration;
    if (in.isStoppingRequest) {
        state.kind = Kind::stopping;
        state.label = "Stopping\u2026";
        state.tooltip = in.isClientSession ? "Cancelling the HTTP request; Disconnect is offered after three seconds"
                                           : "Waiting for this Session to stop; Hard Stop becomes available after three seconds if "
                                             "generation continues";
        // Disabled while the cancellation is pending, so the button cannot ask for it twice.
        state.enabled = false;
    } else {
        state.kind = Kind::stop;
        state.label = "Stop";
        state.tooltip = in.isClientSession ? "Cancel this HTTP request; provider-side processing may continue"
                                           : "Ask this Session's worker to stop cleanly";
    }
    return state;
}

bool canSubmitCurrentRequest(const SessionWorkspaceViewModel& view) {
    WorkspaceModel& model = view.model();
    const UUID& sessionID = view.session().id;
    if (view.presentation() == SessionWorkspaceViewModel::Presentation::companion) {
        CompanionDesktopState* companion = view.given().companionState;
        // This check has to stay first, as the ones below dereference the pointer. A companion
        // view without companion state cannot submit.
        if (companion == nullptr) return false;
        if (!companion->ownsSession(sessionID) || companion->isPreparingAttachments()) return false;
        if (companion->voice().hasCapture()) return false;
        if (!model.companionModelChoice().companionModelIsApplied(model, *companion)) return false;
        // Asks about the companion's conversation id, where the workspace branch asks about the
        // view's own Session.
        if (!model.canSend(companion->conversationID())) return false;
    } else if (!model.canSend(sessionID)) {
        return false;
    }
    // From here on the checks apply to both presentations: no attachments still being prepared, a
    // draft with visible text, and no model issue with the pending attachments.
    if (view.state.isPreparingAttachmentsForSend) return false;
    if (isBlank(view.draft())) return false;
    return !view.pendingAttachmentModelIssue().has_value();
}

SendControlInputs sendControlInputs(const SessionWorkspaceViewModel& view) {
    WorkspaceModel& model = view.model();
    const KORVELSession& session = view.currentSession();
    SendControlInputs in;
    in.isArchived = session.isArchived;
    // The presence of a provider target alone selects the HTTP and Disconnect wording over the
    // worker and Hard Stop wording.
    in.isClientSession = session.providerTarget.has_value();
    in.isRequestActive = model.isRequestActive(session.id);
    in.isStoppingRequest = model.isStoppingRequest(session.id);
    in.canHardStopRequest = model.canHardStopRequest(session.id);
    in.hasActiveRequestInAnotherSession = model.hasActiveRequestInAnotherSessionThan(session.id);
    in.canSend = model.canSend(session.id);
    in.companionModelIssue = view.companionModelIssue();
    in.pendingAttachmentModelIssue = view.pendingAttachmentModelIssue();
    // Relies on isRequestActive being filled in above. While a request is active the submit test
    // is skipped and canSubmit is false.
    in.canSubmit = !in.isRequestActive && canSubmitCurrentRequest(view);
    return in;
}

}  // namespace korvel
