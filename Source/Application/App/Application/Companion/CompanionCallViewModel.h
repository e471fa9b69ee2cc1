#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELCore/Sessions/KORVELTurn.h"

namespace korvel {

class CompanionDesktopState;
class ReaderService;
class WorkspaceModel;

// What the companion's call surface shows and does, without a window: the live caption and who
// speaks it, the status line with its icon and colour, the line under it (the input's notice, or
// the character's name and the call's running time), the call's files and where they go, and the
// three controls (send the spoken turn, pause or resume, end the call).
//
// It keeps nothing: every value is read anew from the desktop state, its voice conversation and
// voice input, the companion preferences, the call Session and the Client connections. With the
// inert conversation (no speech recognition) the call reads as stopped and its controls do
// nothing but end the call. Main thread only; the model, Reader and state must outlive it.
class CompanionCallViewModel {
public:
    static constexpr const char* youSpeaker = "You";
    static constexpr const char* filesTitle = "Files for Voice Chat";
    static constexpr const char* localDestinationName = "Local";
    static constexpr const char* unavailableDestinationName = "Client";
    static constexpr const char* localDestination = "Destination: Local on this computer";
    static constexpr const char* unavailableDestination = "Destination: unavailable Client connection";

    // The colour the status line's icon is drawn in.
    enum class StatusTone { primary, red };

    CompanionCallViewModel(WorkspaceModel& model, ReaderService& reader, CompanionDesktopState& state);

    WorkspaceModel& model() const { return model_; }
    ReaderService& reader() const { return reader_; }
    CompanionDesktopState& state() const { return state_; }

    // ---- Transcript ----
    // The newest assistant turn of the call Session answering the reply the conversation waits
    // for; none without a reply, without a call Session, or before that turn exists.
    std::optional<KORVELTurn> latestReply() const;
    // What the user is saying while the turn is heard and sent; the reply's answer once it is
    // waited for, spoken or followed by listening again; nothing once the conversation stopped.
    std::string caption() const;
    // "You" for the user's turn, otherwise the character's display name.
    std::string captionSpeaker() const;
    // The bubble shows only with the character's transcript preference on and a caption to show.
    bool showsTranscript() const;

    // ---- Status ----
    std::string statusText() const;
    std::string statusSymbol() const;
    StatusTone statusTone() const;

    // ---- The line under the status ----
    // The voice input's notice while it prepares and the conversation is not paused; then it
    // stands in place of the name and the timer.
    std::optional<std::string> secondaryNotice() const;
    // The display name of the current character.
    std::string characterName() const;
    // The time since the call began at `now`: "0:05", "12:34", then "1:00:05" once an hour has
    // passed; none before the call has a start time.
    std::optional<std::string> elapsedText(Date now) const;
    // Whole seconds as the timer shows them; a negative span reads as none passed.
    static std::string formatElapsed(double seconds);

    // ---- Files ----
    std::vector<std::string> fileNames() const;
    bool showsFiles() const { return !fileNames().empty(); }
    // "1 file · Local", "3 files · Work".
    std::string filesLabel() const;
    // The names joined by ", ".
    std::string filesAccessibilityValue() const;
    // "Local" without a Client target, the connection's name, or "Client" once it is gone.
    std::string fileDestinationName() const;
    // "Destination: Local on this computer", "Destination: unavailable Client connection", or
    // "Destination: <name> · <model>" with the connection's address on a second line.
    std::string fileDestination() const;

    // ---- Controls ----
    bool canSendSpokenTurn() const;
    // Finishes recognition and sends the current spoken turn at once.
    void sendSpokenTurn();
    bool isPaused() const;
    bool canPause() const;
    // Resumes a paused conversation, pauses a running one, with the view's Reader.
    void togglePause();
    // Always possible: forgets the call controller's monitor, preparation and end reason, then
    // closes the call.
    void endCall();

private:
    std::optional<KORVELSession> callSession() const;

    WorkspaceModel& model_;
    ReaderService& reader_;
    CompanionDesktopState& state_;
};

}  // namespace korvel
