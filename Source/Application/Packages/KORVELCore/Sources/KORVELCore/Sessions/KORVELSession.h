#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "KORVELCore/Sessions/KORVELSessionSummary.h"
#include "KORVELCore/Sessions/KORVELTurn.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// One conversation with its turns, attachments and per-Session settings. A plain value that
// keeps no rule between its fields: the code editing Sessions keeps the Notebook and Folder
// consistent and sets `updatedAt`. `id` and `createdAt` are fixed once created.
struct KORVELSession {
    static constexpr std::string_view interruptedGenerationMessage =
        "This response was interrupted before KORVEL shut down. The partial response was preserved.";

    UUID id;
    std::string title;
    Date createdAt;
    Date updatedAt;
    bool isPinned = false;
    bool isArchived = false;
    std::optional<UUID> projectID;
    std::optional<UUID> folderID;
    std::optional<std::string> selectedModelID;
    std::optional<std::string> selectedModelRevision;
    std::optional<KORVELProviderTarget> providerTarget;
    std::optional<KORVELCompanionCharacter> companionCharacter;
    std::optional<std::string> brightArcConfigurationJSON;  // kept as given, never parsed here
    std::optional<KORVELSessionSummary> contextSummary;
    std::vector<KORVELAcceptedAttachment> attachments;
    std::vector<KORVELRejectedAttachment> attachmentRejections;
    std::vector<KORVELTurn> turns;  // oldest first

    // Marks every assistant turn still streaming (the application stopped under it) as failed
    // with `serviceUnavailable` and `interruptedGenerationMessage`, keeping its partial output.
    // Sets `updatedAt` when it changed a turn; returns how many it changed.
    std::int64_t recoverInterruptedAssistantTurns(Date at);

    // Every field; texts by canonical equivalence.
    friend bool operator==(const KORVELSession& a, const KORVELSession& b);
};

// Keys are the field names. The six required keys always, the optional ones when present, and
// "attachments", "attachmentRejections", "turns" always, as [] when empty; on reading those
// three are empty when missing or null. Unknown keys are ignored and do not survive a rewrite.
JSON toJSON(const KORVELSession& session);
void fromJSON(const JSON& json, KORVELSession& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELSession> {
    std::size_t operator()(const korvel::KORVELSession& session) const;
};
