#pragma once

#include <optional>
#include <string>

namespace korvel {

class SessionWorkspaceViewModel;

// The composer's send control as a value: Send while the Session has no request, else Stop,
// Stopping… (off), or the forced stop once the workspace model offers it (Hard Stop for a Local
// Session, Disconnect for a Client one). Pure, main thread for the readers.
struct SendControlState {
    enum class Kind { send, stop, stopping, hardStop, disconnect };
    enum class Action { submit, cancelGeneration, hardStopGeneration };

    Kind kind = Kind::send;
    std::string label;       // "Send", "Stop", "Stopping…", "Hard Stop", "Disconnect"
    std::string symbol;      // "arrow.up.circle.fill", "stop.circle.fill", "xmark.octagon.fill"
    std::string identifier;  // "send-message", "stop-generation", "hard-stop-generation"
    std::string tooltip;
    std::string hint;
    bool enabled = true;
    bool destructive = false;  // red, the destructive role
    bool prominent = false;    // Send: the default button
    bool accentTint = false;   // Stop and Stopping
    Action action = Action::submit;

    friend bool operator==(const SendControlState&, const SendControlState&) = default;
};

// What the control is chosen from; every field is read from the workspace model, the Session and
// the view model at the moment of asking.
struct SendControlInputs {
    bool isArchived = false;
    bool isClientSession = false;  // the Session has a Client target
    bool isRequestActive = false;
    bool isStoppingRequest = false;
    bool canHardStopRequest = false;
    bool hasActiveRequestInAnotherSession = false;
    bool canSend = false;
    bool canSubmit = false;  // the submit gate
    std::optional<std::string> companionModelIssue;
    std::optional<std::string> pendingAttachmentModelIssue;
};

inline constexpr const char* sendMessageTooltip = "Send message (Ctrl+Return)";

SendControlState sendControlState(const SendControlInputs& inputs);
SendControlInputs sendControlInputs(const SessionWorkspaceViewModel& view);

// Whether a message may be sent now: in the companion presentation the companion must have a
// state, own the Session, prepare no attachments, hold no dictation capture, have its model in
// effect and be allowed to send to its conversation; in the workspace the model must allow
// sending to the Session. Then, in both, no submission may be preparing, the draft must hold
// more than white space and the pending files must suit the model.
bool canSubmitCurrentRequest(const SessionWorkspaceViewModel& view);

}  // namespace korvel
