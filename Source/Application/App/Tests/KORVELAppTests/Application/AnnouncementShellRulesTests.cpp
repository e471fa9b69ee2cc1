#include <gtest/gtest.h>

#include "Application/AnnouncementGate.h"
#include "Application/KORVELAnnouncementCoordinator.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {

TEST(AnnouncementGate, AnyOneConditionHoldsAnnouncementsBack) {
    using C = AnnouncementGateConditions;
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
        C alone;
        alone.*member = true;
        EXPECT_TRUE(AnnouncementGate::higherPriorityFlowActive(alone)) << name;
    }
}

namespace {

class ItemsCoordinator final : public KORVELAnnouncementCoordinator {
public:
    using KORVELAnnouncementCoordinator::KORVELAnnouncementCoordinator;
    std::vector<AnnouncementShellItem> items;

protected:
    std::vector<AnnouncementShellItem> eligibleItems() const override { return items; }
};

}  // namespace

TEST(KORVELAnnouncementCoordinator, OffersEachItemOncePerLaunchAndOnlyWhenNothingHoldsItBack) {
    TestExecutor executor;
    test::TemporaryFolder folder;
    executor.post([&] {
        bool consent = true;
        bool blocked = false;
        KORVELAnnouncementCoordinator::Configuration configuration;
        configuration.environment.consentRecorded = [&] { return consent; };
        configuration.environment.higherPriorityFlowActive = [&] { return blocked; };
        configuration.bundleIdentifier = "app.korvel.Tessary";
        ItemsCoordinator coordinator(executor, configuration);
        std::vector<std::vector<AnnouncementShellItem>> presented;
        coordinator.items = {{"a", "First"}, {"b", "Second"}};
        coordinator.offerPendingItems();  // no handler yet
        EXPECT_TRUE(presented.empty());
        coordinator.presentPending = [&](const std::vector<AnnouncementShellItem>& items) { presented.push_back(items); };
        consent = false;
        coordinator.offerPendingItems();
        consent = true;
        blocked = true;
        coordinator.offerPendingItems();
        EXPECT_TRUE(presented.empty());
        blocked = false;
        coordinator.offerPendingItems();
        ASSERT_EQ(presented.size(), 1u);
        EXPECT_EQ(presented[0], coordinator.items);
        // Offered once: a new item comes alone, the old ones never again.
        coordinator.items.push_back({"c", "Third"});
        coordinator.offerPendingItems();
        coordinator.offerPendingItems();
        ASSERT_EQ(presented.size(), 2u);
        EXPECT_EQ(presented[1], (std::vector<AnnouncementShellItem>{{"c", "Third"}}));
        coordinator.automaticChecksEnabled.set(false);
        coordinator.items.push_back({"d", "Fourth"});
        coordinator.offerPendingItems();
        coordinator.automaticChecksEnabled.set(true);
        coordinator.cancelScheduledWork();
        coordinator.cancelScheduledWork();
        coordinator.offerPendingItems();
        coordinator.scheduleStartupCheck();
        EXPECT_EQ(presented.size(), 2u);
        EXPECT_EQ(coordinator.startupChecks(), 0);
    });
    executor.runUntilIdle();
}

TEST(KORVELAnnouncementCoordinator, TheAutomaticChecksPreferenceAndTheTestHostRule) {
    struct Case {
        const char* name;
        std::string bundleIdentifier;
        std::optional<std::string> storedJSON;
        bool hasTransport;
        bool automaticChecks;
        bool networkChecks;
    };
    const std::vector<Case> cases{
        {"nothing stored", "app.korvel.Tessary", std::nullopt, false, true, true},
        {"stored false", "app.korvel.Tessary", "false", false, false, true},
        {"stored true", "app.korvel.Tessary", "true", false, true, true},
        {"not a Boolean", "app.korvel.Tessary", "\"no\"", false, true, true},
        {"a number", "app.korvel.Tessary", "0", false, true, true},
        {"test host", "app.korvel.Tessary.viewstesthost", std::nullopt, false, false, false},
        {"test host with a transport", "app.korvel.Tessary.viewstesthost", std::nullopt, true, true, true},
        {"prefix only", "app.korvel.Tessary.views", std::nullopt, false, true, true},
        {"suffix only", "app.korvel.Other.testhost", std::nullopt, false, true, true},
    };
    TestExecutor executor;
    test::TemporaryFolder folder;
    int index = 0;
    for (const Case& c : cases) {
        executor.post([&] {
            auto defaults = std::make_shared<JSONFileUserDefaults>(folder / ("defaults-" + std::to_string(index++) + ".json"));
            if (c.storedJSON) defaults->setRawValue(KORVELAnnouncementCoordinator::automaticChecksKey, c.storedJSON);
            KORVELAnnouncementCoordinator::Configuration configuration;
            configuration.defaults = defaults;
            configuration.bundleIdentifier = c.bundleIdentifier;
            configuration.hasTransport = c.hasTransport;
            KORVELAnnouncementCoordinator coordinator(executor, configuration);
            EXPECT_EQ(coordinator.automaticChecksEnabled(), c.automaticChecks) << c.name;
            EXPECT_EQ(coordinator.networkChecksAvailable(), c.networkChecks) << c.name;
        });
        executor.runUntilIdle();
    }
}

}  // namespace korvel
