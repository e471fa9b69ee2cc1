#pragma once

#include <optional>
#include <string>

#include "Companion/CompanionVoiceInputState.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// The companion's voice conversation as the shell reaches it. Until speech recognition exists it
// is inert: never active, no reply, and every call harmless. Main thread only.
class CompanionVoiceConversation {
public:
    struct Reply {
        UUID sessionID;
    };

    virtual ~CompanionVoiceConversation() = default;

    virtual std::optional<Reply> reply() const { return std::nullopt; }
    virtual bool isConversationActive() const { return false; }
    virtual CompanionVoiceInputState inputState() const { return CompanionVoiceInputState::idle; }
    // Whether dictation holds a capture that is not yet in the draft.
    virtual bool hasCapture() const { return false; }
    // Whether a spoken message for this Session and character waits for its reply to be reviewed.
    virtual bool isVoiceReview(const UUID& sessionID, KORVELCompanionCharacter character) const {
        (void)sessionID;
        (void)character;
        return false;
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

}  // namespace korvel
