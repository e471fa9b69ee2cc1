#pragma once

#include <optional>
#include <string>

#include "Application/Workspace/WorkspaceRequestRecords.h"
#include "Companion/CompanionAnimation.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/RuntimeRequestProgress.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "Reader/ReaderActivity.h"

namespace korvel {

// What the companion's desktop window shows of its conversation: the status line, the
// character's base animation, its reaction to the last finished answer and which actions apply.
// Derived afresh from the Session, its request and the Reader; holds no state. Equal when every
// field is.
struct CompanionPresentation {
    struct Inputs {
        const KORVELSession* session = nullptr;  // the companion's conversation, if any
        SessionRequestPhase phase;
        std::optional<UUID> requestID;
        std::optional<RuntimeRequestProgress> progress;
        bool isStopping = false;
        bool offersHardStop = false;
        ReaderActivity readerActivity;
        bool readerEnabled = false;
    };

    std::optional<UUID> sessionID;
    std::string sessionTitle;
    std::optional<UUID> requestID;
    std::optional<UUID> latestAssistantID;
    // The source the Reader reads, only when it is a turn of this Session.
    std::optional<std::string> readingSourceID;
    std::string status;
    CompanionAnimation animation = CompanionAnimation::idle;
    std::optional<CompanionAnimation> terminalReaction;
    bool canRead = false;
    bool canFocusComposer = false;
    bool canStop = false;
    bool isStopping = false;
    bool offersHardStop = false;
    bool isProvider = false;

    static CompanionPresentation make(const Inputs& inputs);

    // On the presentation shown when the user acted: whether stopping the reading still means
    // the same Session and the same text.
    bool permitsReadingStop(const CompanionPresentation& current) const;
    // Whether reading the latest answer still means the answer that was shown, and may be read.
    bool permitsReadLatest(const CompanionPresentation& current) const;

    friend bool operator==(const CompanionPresentation&, const CompanionPresentation&) = default;
};

}  // namespace korvel
