#pragma once

namespace korvel {

// What can hold announcements back, in the order the gate tests it.
struct AnnouncementGateConditions {
    bool isQuitting = false;                      // a quit is accepted or being prepared
    bool isStartupPresentationPending = false;    // the standard start-up has not finished presenting
    bool isApplicationInactive = false;
    bool hasModalWindow = false;
    bool hasAttachedSheet = false;                // a visible window-modal dialog
    bool hasFirstRunAgreement = false;            // the agreement window exists
    bool isSetupAssistantVisible = false;
    bool isMaintenanceRunning = false;
    bool cannotPerformBackupMaintenance = false;  // the workspace model is busy or not loaded
    bool isModelDownloadActive = false;
    bool isAnnouncementsWindowOnScreen = false;   // visible or minimised
    bool isCompanionCallOrVoiceActive = false;
    bool isReaderActive = false;
};

// Whether a flow that outranks announcements is active: any one condition is enough.
namespace AnnouncementGate {
bool higherPriorityFlowActive(const AnnouncementGateConditions& conditions);
}

}  // namespace korvel
