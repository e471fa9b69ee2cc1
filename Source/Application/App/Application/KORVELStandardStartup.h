#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "Application/KORVELLaunchPreferences.h"
#include "Application/Workspace/WorkspaceWindowRestorationSnapshot.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

class WorkspaceWindowRestorationStore;
class WorkspaceWindowState;

// What the start-up presents.
struct KORVELLaunchPlan {
    KORVELLaunchDestination destination = KORVELLaunchDestination::sessionWindow;

    friend bool operator==(const KORVELLaunchPlan&, const KORVELLaunchPlan&) = default;
};

// The standard start-up of the application shell: once per launch (again only after `reset`), it
// waits for the Session store, brings back the previous run's windows and selection from the
// restoration snapshot, starts the companion desktop, shows the workspace window or the companion
// as the launch preference says, opens the setup assistant when it is due and offers pending
// announcements last.
//
// Two tokens let the user win: `generation` names the running start-up (a reset clears it, and
// the start-up's later steps stop), `presentationID` the presentation still wanted (any window
// the user opens clears it through `invalidatePresentation`). Once the shell is quitting the
// start-up runs none of its remaining steps.
//
// Runs on the main executor (virtual in tests); the host and the objects given must outlive it.
class KORVELStandardStartup final {
public:
    static constexpr int storeLoadChecks = 100;
    static constexpr std::chrono::milliseconds storeLoadInterval{25};

    // What the start-up reads of the workspace model and asks of the shell.
    class Host {
    public:
        virtual ~Host() = default;

        virtual bool isSessionStoreLoaded() const = 0;
        virtual bool didLoadSessionStoreSuccessfully() const = 0;
        // Every Session in the model.
        virtual std::set<UUID> sessionIDs() const = 0;
        // The first non-archived Session under the model's current search text.
        virtual std::optional<UUID> firstUnarchivedSessionID() const = 0;

        // Neither completed nor suppressed.
        virtual bool isSetupAssistantDue() const = 0;
        virtual KORVELLaunchDestination launchDestination() const = 0;
        // Quitting has begun or a quit preparation runs.
        virtual bool isQuitting() const = 0;
        virtual void showPrimaryWorkspace(bool isStartupPresentation) = 0;
        virtual bool showDefaultCompanion(bool isStartupPresentation) = 0;
        virtual void showDetachedSession(const UUID& sessionID, bool isStartupPresentation) = 0;
        virtual void startCompanionDesktop() = 0;
        virtual void openSetupAssistant() = 0;
        virtual void activateApplication() = 0;
        // Hooks the announcement coordinator to the shell and schedules its start-up check.
        virtual void connectAnnouncements() = 0;
        virtual void offerPendingAnnouncements() = 0;
    };

    KORVELStandardStartup(Executor& mainExecutor, Host& host, WorkspaceWindowRestorationStore& restorationStore,
                          std::function<WorkspaceWindowState&()> primaryWindowState);
    ~KORVELStandardStartup();
    KORVELStandardStartup(const KORVELStandardStartup&) = delete;
    KORVELStandardStartup& operator=(const KORVELStandardStartup&) = delete;

    // Calls after the first do nothing until `reset`.
    void begin();
    // Gives up the pending start-up presentation and the restoration flag.
    void invalidatePresentation();
    // After the consent was reset: stops a running start-up and lets `begin` run again.
    void reset();

    // The primary window state's selection callback: a user's selection (not one the start-up
    // writes) ends a pending restoration and is saved in the snapshot.
    void primarySelectionChanged(const std::optional<UUID>& selectedSessionID);

    // Waits for the store (at most 100 checks, 25 ms apart), reconciles and saves the snapshot,
    // applies the selection and, for the session-window plan, opens the restored windows. False
    // when the start-up was replaced or the store did not load successfully.
    Task<bool> restoreWorkspaceWindowsWhenSessionsAreAvailable(KORVELLaunchPlan plan, UUID startupID,
                                                               WorkspaceWindowRestorationSnapshot snapshot);

    bool hasBegun() const { return hasBegun_; }
    const std::optional<UUID>& generation() const { return generation_; }
    const std::optional<UUID>& presentationID() const { return presentationID_; }
    bool isApplyingStartupSelection() const { return isApplyingStartupSelection_; }
    bool isAnnouncementPresentationPending() const { return announcementPresentationPending_; }

private:
    Task<void> run(UUID generation, WorkspaceWindowRestorationSnapshot snapshot, KORVELLaunchPlan plan, bool setupDue);
    void applySelection(const std::optional<UUID>& selectedSessionID);
    bool mayContinue(const UUID& generation) const;

    Executor& mainExecutor_;
    Host& host_;
    WorkspaceWindowRestorationStore& restorationStore_;
    std::function<WorkspaceWindowState&()> primaryWindowState_;
    bool hasBegun_ = false;
    std::optional<UUID> generation_;
    std::optional<UUID> presentationID_;
    bool isApplyingStartupSelection_ = false;
    bool announcementPresentationPending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel
