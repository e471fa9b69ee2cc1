/*
 * Runs the start-up in two halves. `begin` sets the tokens, applies the saved selection and may
 * show the workspace window at once; the detached `run` then waits for the store and does the
 * rest. A resumed coroutine first checks the alive token, then whether its generation still holds.
 * The start-up's own selection writes are flagged, so the selection callback can tell them from a
 * user's.
 */
#include "Application/KORVELStandardStartup.h"

#include "Application/Workspace/WorkspaceWindowRestorationStore.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace {

// Reads just the shared token, so a coroutine may call it after the start-up object is destroyed.
bool isAlive(const std::weak_ptr<bool>& alive) {
    const auto token = alive.lock();
    return token && *token;
}

}  // namespace

KORVELStandardStartup::KORVELStandardStartup(Executor& mainExecutor, Host& host, WorkspaceWindowRestorationStore& restorationStore,
                                             std::function<WorkspaceWindowState&()> primaryWindowState)
    : mainExecutor_(mainExecutor), host_(host), restorationStore_(restorationStore), primaryWindowState_(std::move(primaryWindowState)) {}

KORVELStandardStartup::~KORVELStandardStartup() { *alive_ = false; }

void KORVELStandardStartup::begin() {
    if (hasBegun_) return;
    hasBegun_ = true;
    announcementPresentationPending_ = true;

    const bool setupDue = host_.isSetupAssistantDue();
    // A due setup assistant overrides the preference: with `companion` stored, the plan is still
    // `sessionWindow`.
    const KORVELLaunchPlan plan{setupDue ? KORVELLaunchDestination::sessionWindow : host_.launchDestination()};
    const UUID generation = UUID::random();
    generation_ = generation;
    // Both tokens start with the same value, so one ID held by the coroutine can be compared with
    // either; later they are cleared separately.
    presentationID_ = generation;
    const WorkspaceWindowRestorationSnapshot snapshot = restorationStore_.load();
    primaryWindowState_().isStartupRestorationPending.set(true);
    applySelection(snapshot.primarySelectedSessionID);

    if (plan.destination == KORVELLaunchDestination::sessionWindow) host_.showPrimaryWorkspace(true);
    host_.activateApplication();
    host_.connectAnnouncements();
    detach(mainExecutor_, run(generation, snapshot, plan, setupDue));
}

void KORVELStandardStartup::applySelection(const std::optional<UUID>& selectedSessionID) {
    // The flag makes `primarySelectionChanged` return early. Without it, this write would count as
    // the user's choice and end the restoration it belongs to.
    isApplyingStartupSelection_ = true;
    primaryWindowState_().selectedSessionID.set(selectedSessionID);
    isApplyingStartupSelection_ = false;
}

bool KORVELStandardStartup::mayContinue(const UUID& generation) const {
    return generation_ == generation && !host_.isQuitting();
}

Task<void> KORVELStandardStartup::run(UUID generation, WorkspaceWindowRestorationSnapshot snapshot, KORVELLaunchPlan plan,
                                      bool setupDue) {
    const std::weak_ptr<bool> alive = alive_;
    const bool restored = co_await restoreWorkspaceWindowsWhenSessionsAreAvailable(plan, generation, std::move(snapshot));
    // The order matters: `mayContinue` reads members, which is allowed only once the token shows
    // the object still exists.
    if (!isAlive(alive) || !mayContinue(generation)) co_return;

    host_.startCompanionDesktop();
    if (plan.destination == KORVELLaunchDestination::companion && presentationID_ == generation) {
        // The workspace window is the fallback: a failed restoration skips the companion
        // altogether, and a companion the host could not show also leads here.
        if (!restored || !host_.showDefaultCompanion(true)) host_.showPrimaryWorkspace(true);
    }
    if (presentationID_ == generation) invalidatePresentation();

    if (!mayContinue(generation)) co_return;
    if (setupDue) host_.openSetupAssistant();
    announcementPresentationPending_ = false;
    host_.offerPendingAnnouncements();
}

Task<bool> KORVELStandardStartup::restoreWorkspaceWindowsWhenSessionsAreAvailable(KORVELLaunchPlan plan, UUID startupID,
                                                                                  WorkspaceWindowRestorationSnapshot snapshot) {
    const std::weak_ptr<bool> alive = alive_;
    bool loaded = false;
    for (int check = 1; check <= storeLoadChecks; ++check) {
        loaded = host_.isSessionStoreLoaded();
        // The last check leaves before sleeping, so 100 checks hold 99 sleeps, about 2.5 seconds
        // in all.
        if (loaded || check == storeLoadChecks) break;
        try {
            co_await sleep(storeLoadInterval);
        } catch (const CancellationError&) {
            // A cancelled sleep still counts as one check.
        }
        // This exit comes before `end` is built, since its destructor would touch the destroyed
        // object.
        if (!isAlive(alive)) co_return false;
    }

    // Every exit clears the restoration flag while this start-up is still the current one.
    struct EndRestoration {
        KORVELStandardStartup& startup;
        const UUID& startupID;
        ~EndRestoration() {
            if (startup.generation_ == startupID) startup.primaryWindowState_().isStartupRestorationPending.set(false);
        }
    } end{*this, startupID};

    if (generation_ != startupID) co_return false;
    if (!loaded || !host_.didLoadSessionStoreSuccessfully()) co_return false;
    // The store did load, so the result is true although nothing is applied: the user's own choice
    // of window stands.
    if (presentationID_ != startupID) co_return true;

    const WorkspaceWindowRestorationSnapshot reconciled =
        snapshot.reconciling(host_.sessionIDs(), host_.firstUnarchivedSessionID());
    // Saved explicitly because `applySelection` mutes the callback that would otherwise store the
    // selection.
    restorationStore_.save(reconciled);
    applySelection(reconciled.primarySelectedSessionID);

    if (plan.destination == KORVELLaunchDestination::sessionWindow && presentationID_ == startupID) {
        for (const UUID& sessionID : reconciled.detachedSessionIDs) host_.showDetachedSession(sessionID, true);
        host_.showPrimaryWorkspace(true);
    }
    co_return true;
}

void KORVELStandardStartup::invalidatePresentation() {
    presentationID_.reset();
    primaryWindowState_().isStartupRestorationPending.set(false);
}

void KORVELStandardStartup::reset() {
    // With the generation cleared, a waiting coroutine fails its comparison even if `begin` has
    // set a new one meanwhile, and so leaves the new start-up's flag alone.
    generation_.reset();
    invalidatePresentation();
    hasBegun_ = false;
}

void KORVELStandardStartup::primarySelectionChanged(const std::optional<UUID>& selectedSessionID) {
    if (isApplyingStartupSelection_) return;
    if (primaryWindowState_().isStartupRestorationPending()) invalidatePresentation();
    // Loaded afresh and changed in one field, so the detached windows in the snapshot are kept.
    WorkspaceWindowRestorationSnapshot snapshot = restorationStore_.load();
    snapshot.primarySelectedSessionID = selectedSessionID;
    restorationStore_.save(snapshot);
}

}  // namespace korvel
