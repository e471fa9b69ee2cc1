#pragma once

#include <optional>
#include <string>

#include "Application/Workspace/SessionMessagePresentation.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELTurn.h"

namespace korvel {

// The texts of one message card that depend only on the turn and its presentation. Formatting
// follows the user's locale (QLocale's default, which ICU is given by name). Main thread only.

// The model label of the metadata row.
struct MessageModelLabel {
    std::string text;
    std::string symbol;
    std::string help;
    std::string accessibilityLabel;
    friend bool operator==(const MessageModelLabel&, const MessageModelLabel&) = default;
};

// The timing label of the metadata row; its text is also its accessibility label.
struct MessageTimingLabel {
    std::string text;
    std::string help;  // the verb and the time in ISO 8601 form
    friend bool operator==(const MessageTimingLabel&, const MessageTimingLabel&) = default;
};

MessageModelLabel messageModelLabel(const SessionMessagePresentation& presentation);
MessageTimingLabel messageTimingLabel(const SessionMessagePresentation& presentation);

// Below one second: whole milliseconds (halves away from zero) with grouping, then " ms";
// otherwise the seconds with one fractional digit, then " sec".
std::string localizedMessageDuration(double seconds);

// The date in the abbreviated (medium) style and the time in the standard (medium) style.
std::string localizedMessageTimestamp(Date date);

// What the card's text shows: the answer, or while a reply streams without one yet
// "Waiting for final answer…" (reasoning already arrived) or "Thinking…".
std::string displayedMessageText(const KORVELTurn& turn);

// The turn's id as the upper-case UUID text that names the message to the reader and in
// accessibility identifiers.
std::string messageSourceID(const UUID& turnID);

// Whether a card would show the two forms of a turn alike: the texts compared byte for byte, the
// request snapshot (fixed once the turn exists) by presence only.
bool showsTheSameMessage(const KORVELTurn& a, const KORVELTurn& b);

// "TARIN", "NYLA" or "KORVEL" (no character).
std::string assistantDisplayName(std::optional<KORVELCompanionCharacter> character);

}  // namespace korvel
