#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionVoiceInputState.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

class ReaderService;

// The companion's voice conversation as the shell and the Session view reach it. Until speech
// recognition exists it is inert: never active, no capture, no reply, nothing under review, and
// every call harmless. The rules that only read what the conversation holds (the dictated draft,
// the review check) are written here once; a conversation supplies what they read. Main thread
// only.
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
    };

    // The spoken reply the conversation waits for: the request's answer in the Session, read with
    // the voice profile (none: the reader's own settings) once it starts.
    struct Reply {
        UUID sessionID;
        UUID requestID;
        std::optional<UUID> voiceProfileID;
        std::optional<std::string> sourceID;
        bool started = false;
        int playbackRevision = 0;

        friend bool operator==(const Reply&, const Reply&) = default;
    };

    virtual ~CompanionVoiceConversation() = default;

    virtual std::optional<Reply> reply() const { return std::nullopt; }
    // Waits for `reply` (none: for nothing).
    virtual void setReply(std::optional<Reply> reply) { (void)reply; }
    // The reader the reply will be spoken with; held weakly.
    virtual void setReplyReader(std::weak_ptr<ReaderService> reader) { (void)reader; }
    // Cancels the spoken reply that would start by itself.
    virtual void cancelAutomaticReply() {}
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
};

// A dictated transcript added to a draft: trimmed, after a line break unless the draft is empty
// or already ends in white space; an empty transcript leaves the draft as it is.
std::string mergeDictatedTranscript(const std::string& draft, const std::string& transcript);

}  // namespace korvel
