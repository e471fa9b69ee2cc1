/*
 * Gates announcements on their way to the shell and applies the stored automatic-checks choice.
 * The constructor settles whether network checks are available; each offer then has to pass the
 * gates before new items go to the callback. Stopping is one-way: no code here clears the flag, so
 * a coordinator that was reset offers nothing more.
 */
#include "Application/KORVELAnnouncementCoordinator.h"

#include <string_view>

namespace korvel {

namespace {

bool isTestHost(std::string_view identifier) {
    const std::string_view prefix = KORVELAnnouncementCoordinator::testHostPrefix;
    const std::string_view suffix = KORVELAnnouncementCoordinator::testHostSuffix;
    return identifier.starts_with(prefix) && identifier.ends_with(suffix);
}

}  // namespace

KORVELAnnouncementCoordinator::KORVELAnnouncementCoordinator(Executor& mainExecutor, Configuration configuration)
    : registrar(mainExecutor), configuration_(std::move(configuration)) {
    // Returning early skips the stored choice, so a saved true cannot turn checks on for a test
    // host without a transport.
    if (isTestHost(configuration_.bundleIdentifier) && !configuration_.hasTransport) {
        networkChecksAvailable_ = false;
        automaticChecksEnabled.set(false);
        return;
    }
    // Only a stored false turns automatic checks off; a missing or non-Boolean value leaves them on.
    if (configuration_.defaults) {
        if (const std::optional<bool> stored = configuration_.defaults->boolean(automaticChecksKey)) automaticChecksEnabled.set(*stored);
    }
}

void KORVELAnnouncementCoordinator::scheduleStartupCheck() {
    if (stopped_) return;
    ++startupChecks_;
}

void KORVELAnnouncementCoordinator::offerPendingItems() {
    ++offers_;
    if (stopped_ || !networkChecksAvailable_ || !automaticChecksEnabled() || !presentPending) return;
    const Environment& environment = configuration_.environment;
    // An unset callback blocks the offer: unknown consent counts as refused, and an unknown flow
    // state as busy.
    if (!environment.consentRecorded || !environment.consentRecorded()) return;
    if (!environment.higherPriorityFlowActive || environment.higherPriorityFlowActive()) return;
    std::vector<AnnouncementShellItem> items;
    for (AnnouncementShellItem& item : eligibleItems()) {
        // insert reports false for a known ID, so from a, b, a only the first two pass. IDs are
        // recorded before the callback runs, so a nested offer does not repeat them.
        if (offeredIDs_.insert(item.id).second) items.push_back(std::move(item));
    }
    if (!items.empty()) presentPending(items);
}

void KORVELAnnouncementCoordinator::cancelScheduledWork() { stopped_ = true; }

Task<void> KORVELAnnouncementCoordinator::resetForFactoryResetAndWait() {
    // Stopping comes first so that no offer made during the wait can add IDs.
    cancelScheduledWork();
    co_await finishPendingWrites();
    offeredIDs_.clear();
    unreadCount.set(0);
    if (configuration_.defaults) configuration_.defaults->remove(automaticChecksKey);
    // Stays false where the constructor ruled network checks out.
    automaticChecksEnabled.set(networkChecksAvailable_);
}

std::unique_ptr<KORVELAnnouncementCoordinator> makeKORVELAnnouncementCoordinator(Executor& mainExecutor,
                                                                                 KORVELAnnouncementCoordinator::Configuration configuration) {
    return std::make_unique<KORVELAnnouncementCoordinator>(mainExecutor, std::move(configuration));
}

}  // namespace korvel
