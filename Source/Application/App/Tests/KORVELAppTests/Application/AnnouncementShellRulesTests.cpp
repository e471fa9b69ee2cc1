/*
 * Checks that the gate stays open for a fresh set of conditions and closes for each listed
 * condition on its own, walking a table of pointers to bool members so that one loop covers them
 * all.
 */
#include <gtest/gtest.h>

#include "Application/AnnouncementGate.h"

namespace korvel {

TEST(AnnouncementGate, AnyOneConditionHoldsAnnouncementsBack) {
    using C = AnnouncementGateConditions;
    // A condition is covered only if it has a row here, so a new member needs a new row.
    const std::vector<std::pair<const char*, bool C::*>> conditions{
        {"quitting", &C::isQuitting},
        {"start-up presentation pending", &C::isStartupPresentationPending},
        {"application inactive", &C::isApplicationInactive},
        {"modal window", &C::hasModalWindow},
        {"attached sheet", &C::hasAttachedSheet},
        {"first-run agreement", &C::hasFirstRunAgreement},
        {"setup assistant visible", &C::isSetupAssistantVisible},
        {"maintenance running", &C::isMaintenanceRunning},
        {"no backup maintenance possible", &C::cannotPerformBackupMaintenance},
        {"model download", &C::isModelDownloadActive},
        {"announcements window on screen", &C::isAnnouncementsWindowOnScreen},
        {"companion call or voice", &C::isCompanionCallOrVoiceActive},
        {"reader active", &C::isReaderActive},
    };
    EXPECT_FALSE(AnnouncementGate::higherPriorityFlowActive(C{}));
    for (const auto& [name, member] : conditions) {
        // A new value per row keeps flags from earlier rows out, so a true result comes from this
        // member alone.
        C alone;
        alone.*member = true;
        EXPECT_TRUE(AnnouncementGate::higherPriorityFlowActive(alone)) << name;
    }
}

}  // namespace korvel
