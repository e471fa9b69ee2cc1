/*
 * Offers the coordinator's announcement state and switches to a settings view and runs two longer
 * actions, a check and a clearing of the media cache. Both run as detached coroutines that own
 * this model through a shared pointer, so it lives until they end, while the coordinator is only
 * watched through its lifetime token. Both write to outcomeText, so the one that finishes last
 * decides the text shown.
 */
#include "Application/Announcements/KORVELAnnouncementSettingsModel.h"

#include <utility>

#include "KORVELPlatform/Async/Start.h"

namespace korvel {

// The model has to be owned by a shared pointer, because checkNow and clearMediaCache call
// shared_from_this.
std::shared_ptr<KORVELAnnouncementSettingsModel> KORVELAnnouncementSettingsModel::make(KORVELAnnouncementCoordinator& coordinator) {
    return std::make_shared<KORVELAnnouncementSettingsModel>(coordinator);
}

KORVELAnnouncementSettingsModel::KORVELAnnouncementSettingsModel(KORVELAnnouncementCoordinator& coordinator)
    : registrar(coordinator.registrar.executor()), coordinator_(coordinator) {}

std::string KORVELAnnouncementSettingsModel::outcomeDescription(const CheckOutcome& outcome, const std::string& status) {
    switch (outcome.kind) {
        case CheckOutcome::Kind::skipped:
            // A skipped check has no result of its own, so the coordinator's status message is
            // shown instead.
            return status;
        case CheckOutcome::Kind::updated:
            if (outcome.newItems <= 0) return std::string(noNewAnnouncements);
            // One new item gives "1 new announcement received.", three give "3 new announcements
            // received.".
            return std::to_string(outcome.newItems) + " new announcement" + (outcome.newItems == 1 ? "" : "s") + " received.";
        case CheckOutcome::Kind::failed:
            return std::string(checkFailed);
        case CheckOutcome::Kind::notModified:
            return std::string(noNewAnnouncements);
    }
    return std::string(noNewAnnouncements);
}

bool KORVELAnnouncementSettingsModel::automaticChecksEnabled() const { return coordinator_.automaticChecksEnabled(); }

void KORVELAnnouncementSettingsModel::setAutomaticChecksEnabled(bool enabled) { coordinator_.automaticChecksEnabled.set(enabled); }

bool KORVELAnnouncementSettingsModel::canToggleAutomaticChecks() const { return coordinator_.networkChecksAvailable(); }

bool KORVELAnnouncementSettingsModel::canOpenHistory() const { return static_cast<bool>(coordinator_.presentHistory); }

bool KORVELAnnouncementSettingsModel::canCheckNow() const {
    // Both reads come first, so that a tracking view observes them whatever the answer.
    const bool checking = coordinator_.isChecking();
    const bool clearing = isClearingMedia();
    return !checking && !clearing && coordinator_.networkChecksAvailable();
}

bool KORVELAnnouncementSettingsModel::canClearMediaCache() const { return !isClearingMedia(); }

bool KORVELAnnouncementSettingsModel::showsCheckProgress() const { return coordinator_.isChecking(); }

std::string KORVELAnnouncementSettingsModel::explanation() const {
    if (!coordinator_.networkChecksAvailable()) return std::string(networkUnavailable);
    std::string text;
    for (const std::string_view sentence : explanationSentences) {
        // Puts one space between sentences and none before the first.
        if (!text.empty()) text += ' ';
        text += sentence;
    }
    return text;
}

std::string KORVELAnnouncementSettingsModel::statusMessage() const { return coordinator_.statusMessage(); }

std::optional<std::string> KORVELAnnouncementSettingsModel::persistenceMessage() const { return coordinator_.persistenceMessage(); }

void KORVELAnnouncementSettingsModel::openHistory() {
    if (coordinator_.presentHistory) coordinator_.presentHistory();
}

void KORVELAnnouncementSettingsModel::checkNow() { detach(registrar.executor(), runCheck(shared_from_this(), coordinator_.lifetime())); }

void KORVELAnnouncementSettingsModel::clearMediaCache() {
    if (isClearingMedia()) return;
    // Set before the coroutine is started, so a second call returns above and canCheckNow and
    // canClearMediaCache answer false from here on.
    isClearingMedia.set(true);
    detach(registrar.executor(), runClear(shared_from_this(), coordinator_.lifetime()));
}

Task<void> KORVELAnnouncementSettingsModel::runCheck(std::shared_ptr<KORVELAnnouncementSettingsModel> self, Lifetime coordinator) {
    if (coordinator.expired()) co_return;
    Task<CheckOutcome> checking = self->coordinator_.checkNow();
    const CheckOutcome outcome = co_await std::move(checking);
    // Tested again because the coordinator can go during the await, and the next line reads its
    // status message.
    if (coordinator.expired()) co_return;
    self->outcomeText.set(outcomeDescription(outcome, self->coordinator_.statusMessage()));
}

Task<void> KORVELAnnouncementSettingsModel::runClear(std::shared_ptr<KORVELAnnouncementSettingsModel> self, Lifetime coordinator) {
    if (!coordinator.expired()) {
        Task<void> clearing = self->coordinator_.clearMediaCache();
        try {
            co_await std::move(clearing);
        } catch (...) {
            // A clear reports its failure in the persistence note, which the outcome shows below.
        }
        // The persistence note is read only from a coordinator that still exists; without a note
        // the text says that the cache was cleared.
        if (!coordinator.expired()) {
            self->outcomeText.set(self->coordinator_.persistenceMessage().value_or(std::string(KORVELAnnouncementCoordinatorRules::mediaCacheCleared)));
        }
    }
    // Stands outside the coordinator tests and after the catch, so it also runs when the
    // coordinator is gone or the clear threw. If the flag stayed true, clearMediaCache would
    // return at once on each later call and canCheckNow would stay false.
    self->isClearingMedia.set(false);
}

}  // namespace korvel
