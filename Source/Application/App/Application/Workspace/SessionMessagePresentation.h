#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELTurn.h"

namespace korvel {

// The header of one message card: who speaks, which model, which time and verb, which state and
// how long it took; and the text the card's copy-with-metadata action copies. Plain value; any
// thread.
struct SessionMessagePresentation {
    std::string roleLabel;         // "You", or the assistant's name for the companion character
    std::string modelDisplayName;  // catalogue name; "<connection> · <model>" for a Client request
    std::string modelID;           // always the turn's
    std::string modelRevision;     // the turn's revision; the Client's base URL for a Client request
    Date timestampDate;
    std::string timestampVerb;
    std::optional<std::string> stateLabel;     // assistant turns only
    std::optional<double> durationSeconds;     // finished assistant turns only, never negative
    bool isAppModelDisclosure = false;         // written by the application, not by a model

    // `catalogue` may be null; the catalogue name counts only for an exact identifier and revision.
    static SessionMessagePresentation resolve(const KORVELTurn& turn, const CuratedModelCatalogue* catalogue,
                                              std::optional<KORVELCompanionCharacter> companionCharacter);

    // The header lines (role, model, verb and time, then the state, the app-information source
    // and the duration where present), an empty line and the message, joined with single line
    // feeds and no line feed at the end. Timestamp and duration come formatted by the caller.
    std::string copyWithMetadata(std::string_view message, std::string_view localizedTimestamp,
                                 const std::optional<std::string>& localizedDuration) const;

    friend bool operator==(const SessionMessagePresentation&, const SessionMessagePresentation&) = default;
};

}  // namespace korvel
