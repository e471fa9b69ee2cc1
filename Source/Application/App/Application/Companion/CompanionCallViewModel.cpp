/*
 * Derives what the call surface draws and forwards its controls. Most of the answers follow from
 * two readings of the voice conversation, its phase and its input state: the phase picks whose
 * words form the caption, while a pause and then a listening microphone outrank the phase in the
 * status line. The file texts come from the attachment names in the desktop state and from the
 * call Session's provider target. Pausing and sending go straight to the conversation, whereas
 * ending the call goes through both the call controller and the desktop state.
 */
#include "Application/Companion/CompanionCallViewModel.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"

namespace korvel {

namespace {

using Phase = CompanionVoiceConversation::Phase;

// The phases in which the caption is the user's turn as heard so far.
bool isUsersTurn(Phase phase) {
    // resuming is left out, so while listening is being set up again the caption stays with the
    // last reply.
    return phase == Phase::preparing || phase == Phase::listening || phase == Phase::finalizing || phase == Phase::sending;
}

}  // namespace

CompanionCallViewModel::CompanionCallViewModel(WorkspaceModel& model, ReaderService& reader, CompanionDesktopState& state)
    : model_(model), reader_(reader), state_(state) {}

// Returned by value, so a caller may hold references into its own copy for as long as that copy
// lives.
std::optional<KORVELSession> CompanionCallViewModel::callSession() const { return model_.session(state_.callSessionID()); }

// ---- Transcript ----

std::optional<KORVELTurn> CompanionCallViewModel::latestReply() const {
    const std::optional<CompanionVoiceConversation::Reply> reply = state_.voice().reply();
    if (!reply) return std::nullopt;
    const std::optional<KORVELSession> session = callSession();
    if (!session) return std::nullopt;
    for (auto turn = session->turns.rbegin(); turn != session->turns.rend(); ++turn) {
        // The walk starts at the newest turn, so if one request has several assistant turns, the
        // last of them wins.
        if (turn->role == KORVELTurnRole::assistant && turn->requestID == reply->requestID) return *turn;
    }
    return std::nullopt;
}

std::string CompanionCallViewModel::caption() const {
    const CompanionVoiceConversation& voice = state_.voice();
    const Phase phase = voice.conversationPhase();
    // Tested before the reply lookup, which could still find a turn after the conversation has
    // stopped.
    if (phase == Phase::stopped) return {};
    if (isUsersTurn(phase)) {
        return voice.conversationInputText();
    }
    const std::optional<KORVELTurn> reply = latestReply();
    // A reply whose turn does not exist yet gives an empty caption, which showsTranscript() treats
    // as nothing to show.
    return reply ? reply->finalAnswerText() : std::string();
}

std::string CompanionCallViewModel::captionSpeaker() const {
    if (isUsersTurn(state_.voice().conversationPhase())) return youSpeaker;
    return characterName();
}

bool CompanionCallViewModel::showsTranscript() const {
    CompanionPreferences& preferences = state_.preferences();
    // The preference is tested first, so with the transcript off no caption is built and no
    // Session is copied.
    return preferences.showsVoiceChatTranscript(preferences.character()) && !caption().empty();
}

// ---- Status ----

std::string CompanionCallViewModel::statusText() const {
    // The order of the checks is the priority: a call paused while its files are being prepared
    // still reads "Preparing files".
    if (state_.isPreparingCallAttachments()) return "Preparing files · microphone off";
    if (isPaused()) return "Paused";
    const CompanionVoiceConversation& voice = state_.voice();
    // The input state outranks the phase. A phase of listening whose input is not listening yet
    // falls through to "Preparing to listen…".
    if (voice.inputState() == CompanionVoiceInputState::listening) return "Listening";
    switch (voice.conversationPhase()) {
        case Phase::stopped: return "Voice chat ended";
        case Phase::preparing:
        case Phase::listening:
        case Phase::resuming: return "Preparing to listen…";
        case Phase::finalizing:
        case Phase::sending: return "Processing your turn…";
        case Phase::waiting: return "Waiting for reply · microphone off";
        case Phase::speaking: return "Speaking · microphone off";
    }
    return {};
}

std::string CompanionCallViewModel::statusSymbol() const {
    if (isPaused()) return "pause.fill";
    if (state_.voice().inputState() == CompanionVoiceInputState::listening) return "mic.fill";
    return "waveform";
}

CompanionCallViewModel::StatusTone CompanionCallViewModel::statusTone() const {
    // The same two conditions that make statusSymbol() answer "mic.fill", so red and the
    // microphone icon go together.
    if (!isPaused() && state_.voice().inputState() == CompanionVoiceInputState::listening) return StatusTone::red;
    return StatusTone::primary;
}

// ---- The line under the status ----

std::optional<std::string> CompanionCallViewModel::secondaryNotice() const {
    const CompanionVoiceConversation& voice = state_.voice();
    if (isPaused() || voice.inputState() != CompanionVoiceInputState::preparing) return std::nullopt;
    std::optional<std::string> notice = voice.inputNotice();
    // An empty notice counts as none; otherwise a blank line would take the place of the name and
    // the timer.
    if (notice && notice->empty()) return std::nullopt;
    return notice;
}

std::string CompanionCallViewModel::characterName() const { return std::string(displayName(state_.preferences().character())); }

std::optional<std::string> CompanionCallViewModel::elapsedText(Date now) const {
    const std::optional<Date> started = state_.callStartedAt();
    if (!started) return std::nullopt;
    // A clock set back during the call makes this difference negative, which formatElapsed() turns
    // into "0:00".
    return formatElapsed(now.timeIntervalSinceReferenceDate - started->timeIntervalSinceReferenceDate);
}

std::string CompanionCallViewModel::formatElapsed(double seconds) {
    // NaN and the infinities must become 0 before the cast, because converting them to an integer
    // is undefined. Flooring drops the fraction, so 65.9 seconds reads "1:05".
    const double whole = std::isfinite(seconds) && seconds > 0 ? std::floor(seconds) : 0;
    const auto total = static_cast<std::int64_t>(whole);
    // For 3725 seconds, hours is 1, minutes is 125 / 60 = 2 and rest is 5, giving "1:02:05".
    const std::int64_t hours = total / 3600;
    const std::int64_t minutes = (total % 3600) / 60;
    const std::int64_t rest = total % 60;
    // Hours taken from a 64-bit count of seconds need at most 16 digits; with ":MM:SS" and the
    // terminator that is 23 characters.
    char text[48];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours), static_cast<long long>(minutes),
                      static_cast<long long>(rest));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(rest));
    }
    return text;
}

// ---- Files ----

std::vector<std::string> CompanionCallViewModel::fileNames() const { return state_.callAttachmentNames(); }

std::string CompanionCallViewModel::filesLabel() const {
    const std::size_t count = fileNames().size();
    return std::to_string(count) + (count == 1 ? " file" : " files") + " · " + fileDestinationName();
}

std::string CompanionCallViewModel::filesAccessibilityValue() const {
    std::string joined;
    for (const std::string& name : fileNames()) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

std::string CompanionCallViewModel::fileDestinationName() const {
    const std::optional<KORVELSession> session = callSession();
    // A missing call Session reads the same as a Session without a provider target: local.
    if (!session || !session->providerTarget) return localDestinationName;
    const std::optional<ProviderConnection> connection = model_.providers().connection(session->providerTarget->connectionID);
    return connection ? connection->name : std::string(unavailableDestinationName);
}

std::string CompanionCallViewModel::fileDestination() const {
    const std::optional<KORVELSession> session = callSession();
    if (!session || !session->providerTarget) return localDestination;
    const KORVELProviderTarget& target = *session->providerTarget;
    const std::optional<ProviderConnection> connection = model_.providers().connection(target.connectionID);
    if (!connection) return unavailableDestination;
    // The model ID is the one recorded in the Session, while the name and address come from the
    // connection as it is now, so a renamed connection shows its new name.
    return "Destination: " + connection->name + " · " + target.modelID + "\n" + connection->baseURL;
}

// ---- Controls ----

bool CompanionCallViewModel::canSendSpokenTurn() const {
    return state_.voice().canSendSpokenTurn();
}

void CompanionCallViewModel::sendSpokenTurn() {
    (void)state_.voice().sendSpokenTurn();
}

bool CompanionCallViewModel::isPaused() const {
    return state_.voice().isConversationPaused();
}

bool CompanionCallViewModel::canPause() const { return state_.voice().isConversationActive(); }

void CompanionCallViewModel::togglePause() {
    CompanionVoiceConversation& voice = state_.voice();
    // The choice is made from the conversation's state at the moment of the call, so a stale
    // button label cannot reverse it.
    if (voice.isConversationPaused()) {
        voice.resumeConversation(reader_);
    } else {
        voice.pauseConversation(reader_);
    }
}

void CompanionCallViewModel::endCall() {
    // The controller is reset even when no call is open, whereas the state's endCall() then
    // returns at once; repeating this is therefore harmless to the state.
    state_.callController().reset();
    state_.endCall(model_);
}

}  // namespace korvel
