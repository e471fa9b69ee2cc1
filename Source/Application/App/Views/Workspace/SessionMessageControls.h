#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceRequestRecords.h"
#include "KORVELCore/Runtime/RuntimeRequestProgress.h"

namespace korvel {

// The derived states of a message card's controls, its actions menu, and the transcript's
// placeholders while a request is being prepared. Plain values; the view model computes them and
// the widgets only show them.

// One button of the control row.
struct MessageButtonState {
    std::string symbol;
    bool enabled = true;
    std::string help;
    std::string accessibilityLabel;
    std::string identifier;
    friend bool operator==(const MessageButtonState&, const MessageButtonState&) = default;
};

// The reader's pause/resume button for one message; shown only while the reader is on the source.
struct MessagePauseResumeState {
    std::string sourceID;
    std::string subject;     // "your message", "NYLA message", "this message"
    std::string identifier;  // "reader-pause-resume-turn-<id>" or "reader-pause-resume-menu-<id>"
    bool showsTitle = false;
    friend bool operator==(const MessagePauseResumeState&, const MessagePauseResumeState&) = default;
};

// The control row, in its order: read aloud, pause/resume, copy, the actions menu.
struct MessageControlsState {
    MessageButtonState readAloud;
    MessagePauseResumeState pauseResume;
    MessageButtonState copy;
    MessageButtonState actions;
    friend bool operator==(const MessageControlsState&, const MessageControlsState&) = default;
};

// One entry of the actions menu; the same list serves the menu button and the context menu.
struct MessageActionItem {
    enum class Kind {
        copyMessage,
        copyWithMetadata,
        copyCompleteModelOutput,
        copyRequestAndResponse,
        divider,
        readAloud,
        pauseResume,
        inspectDetails,
        retryResponse,
    };
    Kind kind = Kind::divider;
    std::string title;
    std::string symbol;
    bool enabled = true;
    std::optional<MessagePauseResumeState> pauseResume;  // the pauseResume entry only
    friend bool operator==(const MessageActionItem&, const MessageActionItem&) = default;
};

// What the request progress area shows.
struct ActiveRequestProgressState {
    enum class Kind { nothing, stopping, progress };
    Kind kind = Kind::nothing;
    std::optional<RuntimeRequestProgress> progress;  // the progress kind only
    friend bool operator==(const ActiveRequestProgressState&, const ActiveRequestProgressState&) = default;
};

// The two placeholder cards of a submission that is not generating yet.
struct PendingSubmissionCardsState {
    std::string prompt;
    std::string assistantName;
    std::string statusText;
    bool failed = false;  // the submission carries a failure message
    friend bool operator==(const PendingSubmissionCardsState&, const PendingSubmissionCardsState&) = default;
};

inline constexpr const char* stoppingRequestText = "Stopping\u2026 waiting for the worker to finish cleanup";

}  // namespace korvel
