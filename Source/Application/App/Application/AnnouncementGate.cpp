/*
 * Joins the conditions with a short-circuiting "or", so the answer is false only when all of them
 * are clear, as in a default-constructed value; a new condition has no effect until it is added
 * here.
 */
#include "Application/AnnouncementGate.h"

namespace korvel::AnnouncementGate {

bool higherPriorityFlowActive(const AnnouncementGateConditions& c) {
    return c.isQuitting || c.isStartupPresentationPending || c.isApplicationInactive || c.hasModalWindow || c.hasAttachedSheet ||
           c.hasFirstRunAgreement || c.isSetupAssistantVisible || c.isMaintenanceRunning || c.cannotPerformBackupMaintenance ||
           c.isModelDownloadActive || c.isAnnouncementsWindowOnScreen || c.isCompanionCallOrVoiceActive || c.isReaderActive;
}

}  // namespace korvel::AnnouncementGate
