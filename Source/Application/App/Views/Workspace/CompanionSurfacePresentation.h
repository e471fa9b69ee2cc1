#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// What the companion presentation of a Session shows, as plain values the view model derives and
// the companion surface draws. Symbols are the names the symbol set knows ("ellipsis.bubble", …).

// The reply in the speech bubble, row by row.
struct CompanionReplyRows {
    UUID turnID;
    // "Fallback response · requested <model id>"
    std::optional<std::string> fallbackNotice;
    std::optional<std::string> reasoningText;
    bool reasoningStartsExpanded = false;
    std::optional<std::string> separationNotice;
    // The answer, or "Thinking…" while a streaming reply has none yet.
    std::string answer;
    bool isThinking = false;
    // "Stopped", the failure, or none.
    std::optional<std::string> outcome;
    bool outcomeIsFailure = false;

    friend bool operator==(const CompanionReplyRows&, const CompanionReplyRows&) = default;
};

// The one piece of feedback the speech bubble shows.
struct CompanionFeedback {
    enum class Kind {
        pendingSubmission,  // `text` (selectable) beside `symbol`
        reply,              // `reply`
        working,            // "Working on your request…"
        greeting,           // `text` (selectable), then `modelIssue` when present
        noReply,            // "No new reply was produced. …"
    };
    Kind kind = Kind::greeting;
    std::string text;
    std::string symbol;
    std::optional<std::string> modelIssue;
    std::optional<CompanionReplyRows> reply;

    friend bool operator==(const CompanionFeedback&, const CompanionFeedback&) = default;
};

// One button of the bubble's footer; its help and accessible name are `label`.
struct CompanionControlButton {
    std::string symbol;
    std::string label;
    std::string identifier;
    bool isEnabled = false;

    friend bool operator==(const CompanionControlButton&, const CompanionControlButton&) = default;
};

// The footer's speak, pause-or-resume and copy controls, over the reply or else the greeting.
struct CompanionReplyControls {
    CompanionControlButton speak;
    CompanionControlButton copy;
    // The reader source served; none when nothing is visible (no pause control then).
    std::optional<std::string> sourceID;
    // "<persona>’s reply" or "<persona>’s greeting".
    std::string subject;
    bool isReading = false;
    bool isCopied = false;

    friend bool operator==(const CompanionReplyControls&, const CompanionReplyControls&) = default;
};

// The dictation control and its error button.
struct CompanionDictationControl {
    std::string symbol;  // "stop.circle.fill", "xmark.circle" or "mic"
    std::string label;   // "Stop dictation", "Cancel dictation" or "Dictate a message"
    bool isRed = false;  // while a capture exists
    bool isEnabled = false;
    // Present while the voice conversation holds a dictation error.
    std::optional<std::string> error;
    std::string errorHelp() const { return error ? *error + " Click to dismiss." : std::string(); }
    std::string errorAccessibleName() const { return error ? "Dictation error: " + *error + ". Dismiss." : std::string(); }

    friend bool operator==(const CompanionDictationControl&, const CompanionDictationControl&) = default;
};

// The capsule row of the input bar.
struct CompanionInputBarState {
    std::string placeholder;  // "Message <persona>…"
    bool showsPlaceholder = true;
    bool isOptionsEnabled = true;
    bool isEditorEnabled = true;
    // Only with a companion state.
    std::optional<CompanionDictationControl> dictation;
    bool showsProgress = false;
    bool showsSendControl = false;

    friend bool operator==(const CompanionInputBarState&, const CompanionInputBarState&) = default;
};

// The strip under the capsule; shown when any of its three items is.
struct CompanionMessageStatus {
    // "<n> to send", when files are to be sent or the Session has pending attachments.
    std::optional<std::string> filesLabel;
    bool isImporting = false;
    // The first issue of the chain; the button reads "Review".
    std::optional<std::string> issue;

    bool hasContent() const { return filesLabel || isImporting || issue; }
    std::string issueAccessibleName() const { return issue ? "Review message issue: " + *issue : std::string(); }

    friend bool operator==(const CompanionMessageStatus&, const CompanionMessageStatus&) = default;
};

}  // namespace korvel
