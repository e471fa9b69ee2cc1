#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionVoiceInputState.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

class CompanionVoiceInput;
class ObservationRegistrar;
class ReaderService;

// The companion's voice conversation as the shell and the Session view reach it. Until speech
// recognition exists it is inert: never active, no capture, no reply, nothing under review, and
// every call harmless. The rules of dictation (the dictated draft, the review check, cancelling,
// validating and taking a finished or interrupted capture) are written here once; a conversation
// supplies what they read and keeps what they store. Main thread only.
class CompanionVoiceConversation {
public:
    // What a dictation was started for; a change of any field voids it.
    struct Context {
        UUID sessionID;
        KORVELCompanionCharacter character = KORVELCompanionCharacter::oska;
        std::optional<CompanionModelChoice> modelChoice;
        std::optional<KORVELProviderTarget> providerTarget;
        std::string localeIdentifier;

        friend bool operator==(const Context&, const Context&) = default;
    };

    // A dictation under way: what it was started for and from which draft, and what was heard
    // before an interruption, if one came.
    struct Capture {
        UUID id;
        Context context;
        std::string startingDraft;
        std::optional<std::string> interruptedTranscript;

        friend bool operator==(const Capture&, const Capture&) = default;
    };

    // The spoken reply the conversation waits for: the request's answer in the Session, read with
    // the voice profile (none: the reader's own settings) once it starts.
    struct Reply {
        UUID sessionID;
        UUID requestID;
        std::optional<UUID> voiceProfileID;
        std::optional<std::string> sourceID;
        bool started = false;
        // The revision of the Reader's last completion when the reply was handed over; 0 for none.
        std::uint64_t playbackRevision = 0;

        friend bool operator==(const Reply&, const Reply&) = default;
    };

    // Where a hands-free conversation is.
    enum class Phase { stopped, preparing, listening, finalizing, sending, waiting, speaking, resuming };

    // What the conversation loop reads of its Session, fresh each time it looks.
    struct ConversationSnapshot {
        // The conversation's Session; none once it is gone.
        std::optional<KORVELSession> session;
        // The request the workspace runs for this Session on the companion's behalf.
        std::optional<UUID> activeRequestID;
        // Why the Session's pending submission failed.
        std::optional<std::string> failureMessage;
        bool readerEnabled = false;
        // Whether any request runs for the Session.
        bool requestIsActive = false;
    };
    // Whether the conversation still fits the companion, model, language and Reader.
    using ConversationValidation = std::function<bool()>;
    using ConversationSnapshotSource = std::function<ConversationSnapshot()>;
    // Sends a spoken turn (the draft, the conversation's identity); once the workspace accepts it
    // while `acceptsConversationSubmission` holds, it registers the reply with
    // `beginAutomaticReply`, passing the identity.
    using ConversationSubmission = std::function<void(const std::string&, const UUID&)>;
    using ConversationRequestCancellation = std::function<void(const UUID&)>;

    static constexpr const char* contextChangedNotice = "Voice input stopped because the conversation or model changed.";
    static constexpr const char* discardedNotice =
        "Voice input was discarded because the conversation, model or draft changed. Please record again.";
    static constexpr const char* noSpeechNotice = "No speech was recognized. Please try again.";
    static constexpr const char* conversationStoppedMessage = "Conversation stopped. The microphone is off.";

    virtual ~CompanionVoiceConversation() = default;

    // ---- What the call's controls and the settings reach; inert here ----
    // The registrar of the conversation's observed properties ("conversationPhase",
    // "conversationID", "isConversationPaused", "reply", "capture", "notice"); none for an inert
    // conversation, which never changes.
    virtual ObservationRegistrar* observationRegistrar() { return nullptr; }
    // The speech input the conversation listens with, shared with the voice input settings.
    virtual std::shared_ptr<CompanionVoiceInput> sharedInput() const { return nullptr; }
    // The text shown as the conversation's input.
    virtual std::string conversationInputText() const { return inputTranscript(); }
    virtual bool canSendSpokenTurn() const { return false; }
    // Starts finishing the heard turn; false when it cannot be sent now.
    virtual bool sendSpokenTurn() { return false; }
    virtual bool isConversationPaused() const { return false; }
    virtual void pauseConversation(ReaderService& reader) { (void)reader; }
    virtual void resumeConversation(ReaderService& reader) { (void)reader; }

    virtual std::optional<Reply> reply() const { return std::nullopt; }
    // Waits for `reply` (none: for nothing).
    virtual void setReply(std::optional<Reply> reply) { (void)reply; }
    // The reader the reply will be spoken with; held weakly.
    virtual void setReplyReader(std::weak_ptr<ReaderService> reader) { (void)reader; }
    // Cancels the spoken reply that would start by itself.
    virtual void cancelAutomaticReply() {}
    // Registers the reply to a request just submitted: ends the review and any earlier reply,
    // then, when the reply is to be spoken or belongs to a conversation, waits for it with
    // `reader`. Callers observe the reply's Session right after.
    virtual void beginAutomaticReply(const UUID& sessionID, const UUID& requestID, const std::optional<UUID>& voiceProfileID,
                                     bool speaksReply, const std::optional<UUID>& conversationID, std::weak_ptr<ReaderService> reader);
    virtual bool isConversationActive() const { return false; }
    virtual CompanionVoiceInputState inputState() const { return CompanionVoiceInputState::idle; }
    // What speech input has heard so far.
    virtual std::string inputTranscript() const { return {}; }
    // The dictation being captured; none when there is none.
    virtual std::optional<Capture> capture() const { return std::nullopt; }
    // Whether dictation holds a capture that is not yet in the draft.
    bool hasCapture() const { return capture().has_value(); }
    // The draft as it reads with the dictation under way merged in: only while no conversation is
    // active and a capture for exactly this context runs from exactly this draft (what was heard
    // before an interruption, else what is heard now). Otherwise the draft unchanged.
    std::string dictationDraft(const Context& context, const std::string& currentDraft) const;

    // The Session and character whose dictated text went into a draft, so the reply to its send
    // can be spoken.
    virtual std::optional<UUID> reviewSessionID() const { return std::nullopt; }
    virtual std::optional<KORVELCompanionCharacter> reviewCharacter() const { return std::nullopt; }
    // Whether a spoken message for this Session and character waits for its reply to be reviewed.
    bool isVoiceReview(const UUID& sessionID, KORVELCompanionCharacter character) const {
        const std::optional<KORVELCompanionCharacter> reviewed = reviewCharacter();
        return reviewSessionID() == sessionID && reviewed && *reviewed == character;
    }
    // Forgets the Session and character under review.
    virtual void endReview() {}
    // Before the reader speaks `sourceID`: an active conversation stops unless it is its own reply.
    virtual void prepareForReaderPlayback(const std::string& sourceID) { (void)sourceID; }
    // Lets the conversation follow its reply in `session` while both flags hold.
    virtual void observeReply(const std::optional<KORVELSession>& session, bool isVisible, bool readerEnabled) {
        (void)session;
        (void)isVisible;
        (void)readerEnabled;
    }
    virtual void endPresentation() {}

    // ---- Hands-free conversation ----
    // Ends whatever was presented, stops `reader` and starts the listening loop on the main
    // executor: listen, send the turn through `submit`, speak the reply with `reader`, listen
    // again, until something stops it with a notice. In a call (`continuousCall`) a silent turn
    // listens again; otherwise it ends the conversation. Inert: nothing happens.
    virtual void startConversation(Context context, std::shared_ptr<ReaderService> reader, bool continuousCall,
                                   ConversationValidation validate, ConversationSnapshotSource snapshot, ConversationSubmission submit,
                                   ConversationRequestCancellation cancelRequest) {
        (void)context;
        (void)reader;
        (void)continuousCall;
        (void)validate;
        (void)snapshot;
        (void)submit;
        (void)cancelRequest;
    }
    // True only for the running conversation's identity while its turn is being sent.
    virtual bool acceptsConversationSubmission(const UUID& conversationID) const {
        (void)conversationID;
        return false;
    }
    // The running hands-free conversation's identity; none while none runs.
    virtual std::optional<UUID> conversationID() const { return std::nullopt; }
    // Ends the hands-free conversation, telling the user `message`.
    virtual void stopConversation(const std::string& message) { (void)message; }

    // ---- Dictation ----
    virtual Phase conversationPhase() const { return Phase::stopped; }
    // The last dictation failure, shown until dismissed.
    virtual std::optional<std::string> dictationError() const { return std::nullopt; }
    // What the conversation last told the user.
    virtual std::optional<std::string> notice() const { return std::nullopt; }
    // The speech input's own notice (why it failed or heard nothing).
    virtual std::optional<std::string> inputNotice() const { return std::nullopt; }
    // Raised by one each time the speech input finalised a recording.
    virtual int completionRevision() const { return 0; }
    // Ends the presentation, stops the reader, clears the notice, records a fresh capture of
    // `context` from `draft` and starts speech input in the context's locale; a failed start
    // leaves the input's notice as the dictation error. Inert: returns at once.
    virtual Task<void> start(Context context, std::string draft, std::weak_ptr<ReaderService> reader);
    // Ends the recording; the final transcript, or none. Inert: none.
    virtual Task<std::optional<std::string>> finishInput();

    // An active conversation stops with `conversationStoppedMessage`; otherwise the capture goes,
    // speech input is cancelled and the dictation error cleared.
    void cancelCapture();
    // A capture of another context is cancelled, with `contextChangedNotice` as both the notice
    // and the dictation error; otherwise nothing.
    void validateCapture(const Context& context);
    void dismissDictationError() { storeDictationError(std::nullopt); }
    // Once the input is `ready`: a capture of exactly this context and draft is taken (its trimmed
    // transcript merged into the draft, the review markers set) or, heard empty, dropped with a
    // notice; a capture of anything else is cancelled with `discardedNotice`. Outside a
    // conversation the notice is also the dictation error. None unless a draft results.
    std::optional<std::string> takeCompletedDraft(const Context& context, const std::string& currentDraft);
    // While no conversation is active, a capture whose input failed or which was interrupted: a
    // matching one is taken as above (the interrupted transcript, else the input's), a failed
    // input's notice becoming the dictation error; one that does not match is cancelled, and
    // its failure with it.
    std::optional<std::string> takeInterruptedDictationDraft(const Context& context, const std::string& currentDraft);

protected:
    // What the rules above store; the inert conversation keeps nothing.
    virtual void storeCapture(std::optional<Capture> capture) { (void)capture; }
    virtual void storeDictationError(std::optional<std::string> error) { (void)error; }
    virtual void storeNotice(std::optional<std::string> notice) { (void)notice; }
    virtual void beginReview(const UUID& sessionID, KORVELCompanionCharacter character) {
        (void)sessionID;
        (void)character;
    }
    // Stops speech input without a transcript.
    virtual void cancelInput() {}

private:
    std::optional<std::string> take(const Context& context, const std::string& currentDraft, std::string transcript);
};

// A dictated transcript added to a draft: trimmed, after a line break unless the draft is empty
// or already ends in white space; an empty transcript leaves the draft as it is.
std::string mergeDictatedTranscript(const std::string& draft, const std::string& transcript);

}  // namespace korvel
