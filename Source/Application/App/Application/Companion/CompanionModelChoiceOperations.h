#pragma once

#include <optional>
#include <string>

#include "Companion/CompanionModelChoice.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

class CompanionDesktopState;
class WorkspaceModel;

// The companion's model choice as the workspace model's Private Mode reconciliation, a Session's
// model picker and the companion surface of a Session use it. The application's operations are
// WorkspaceCompanionModelChoiceOperations; tests script their own.
//
// Called on the model's main executor with the model itself.
class CompanionModelChoiceOperations {
public:
    virtual ~CompanionModelChoiceOperations() = default;

    // When `canReconcilePrivateModeSelection` allows, replaces each companion character's model
    // choice that Private Mode forbids by the preferred installed Local model and stores the
    // companion preferences.
    virtual void reconcilePrivateModeCompanionDefaults(WorkspaceModel& model, CompanionDesktopState& companion) = 0;
    // Applies the companion's model choice to the companion conversation's Session; whether it
    // was applied.
    virtual bool applyCompanionModel(WorkspaceModel& model, CompanionDesktopState& companion) = 0;
    // Whether the companion's conversation Session already uses the current character's choice.
    virtual bool companionModelIsApplied(const WorkspaceModel& model, CompanionDesktopState& companion) const = 0;

    // Whether the companion owns the Session: it is the current character's conversation and the
    // one the companion's window shows. A Session's model picker then changes the character's
    // choice instead of the Session.
    virtual bool ownsSession(const WorkspaceModel& model, const CompanionDesktopState& companion, const UUID& sessionID) const = 0;
    // Why the current character's model may not be changed now (a call is open, a response or an
    // attachment preparation runs, …); none when it may.
    virtual std::optional<std::string> companionModelSelectionIssue(const WorkspaceModel& model,
                                                                    const CompanionDesktopState& companion) const = 0;
    // Stores `choice` as the current character's choice and applies it to its conversation,
    // restoring the earlier choice when that fails; whether it was accepted.
    virtual bool selectCompanionModel(WorkspaceModel& model, CompanionDesktopState& companion, const CompanionModelChoice& choice) = 0;
};

}  // namespace korvel
