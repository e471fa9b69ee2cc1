#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Companion/CompanionVoiceConversation.h"
#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"
#include "Views/Companion/CompanionScreenFrames.h"

class QWidget;

namespace korvel {

class CompanionDesktopPanel;
class CompanionDesktopState;
class CompanionPrivacyBoundarySource;
class KORVELAppearanceCoordinator;
class ObservationBridge;
class ReaderService;
class WorkspaceModel;

// Owns the companion's floating panel: makes it on first need, shows and hides it, gives it its
// compact or expanded size, places it on the screens, remembers where the user left it and
// follows screen changes, the user closing it and privacy boundaries (screen lock, sleep, user
// switch). Everything it shows, and every frame it remembers, lives in the shared desktop state
// and the companion preferences; whenever a value it depends on changes, one idempotent pass,
// `synchronize()`, brings the panel into line. Nothing here survives a restart.
//
// Frames are in the companion geometry's space: y up from the primary screen's bottom-left.
// Main thread only.
class CompanionDesktopController final : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view windowIdentifier = "korvel.tessary.companion.desktop";
    static constexpr int lookSectorCount = 64;

    struct Callbacks {
        // Opens the Session window, on the Session when one is given.
        std::function<void(std::optional<UUID>)> openWorkspace;
        // Shows or hides the Session window; may be empty.
        std::function<void(std::optional<UUID>)> toggleWorkspace;
        // Shows or hides the Settings window; may be empty.
        std::function<void()> toggleSettings;
        // A panel that had been presented was hidden.
        std::function<void()> didHide;
    };

    // What the panel's content is made over: the companion's desktop view takes these.
    struct ContentInputs {
        WorkspaceModel& model;
        std::shared_ptr<ReaderService> reader;
        CompanionDesktopState& state;
        KORVELAppearanceCoordinator& appearance;
        const Callbacks& callbacks;
        int lookSectorCount;
    };
    // Makes the widget the panel shows inside its themed root; the panel owns it.
    using ContentFactory = std::function<QWidget*(const ContentInputs&)>;

    struct Collaborators {
        std::shared_ptr<CompanionDesktopState> state;
        WorkspaceModel* model = nullptr;
        std::shared_ptr<ReaderService> reader;
        KORVELAppearanceCoordinator* appearance = nullptr;
        ContentFactory makeContent;
        // Default: the available area of every screen Qt knows, in its order.
        std::function<CompanionScreenSpace()> screenFrames;
        // Default: the boundaries the desktop announces on D-Bus.
        std::function<std::unique_ptr<CompanionPrivacyBoundarySource>()> makePrivacyBoundaries;
        // Default true: screens added, removed or resized re-fit the panel.
        bool watchesScreens = true;
    };

    // Stores its collaborators; makes no window.
    CompanionDesktopController(Collaborators collaborators, Callbacks callbacks);
    ~CompanionDesktopController() override;

    CompanionDesktopState& state() const { return *state_; }
    const Callbacks& callbacks() const { return callbacks_; }
    bool isStarted() const { return isStarted_; }
    // The panel once made; none before and after shutdown.
    CompanionDesktopPanel* panel() const;
    // Whether the panel exists and is on screen.
    bool isPanelVisible() const;
    std::uint64_t observationRevision() const { return observationRevision_; }

    // Begins managing the panel; does nothing when already started.
    void start();
    // Stops managing the panel and closes it; does nothing when not started.
    void shutdown();

    // The screens' areas changed: the panel is fitted back onto the remaining ones.
    void screensChanged();
    // The screen locked, the system goes to sleep or the user's session stopped being the active
    // one: listening and spoken replies stop; the panel stays as it is.
    void stopVoiceForPrivacyBoundary();

private:
    void synchronize();
    void observePreferences();
    void readObservedValues();
    void observationFired(std::uint64_t revision);
    void disarmObservation();
    void updateGreetingReadingSource(const std::optional<std::string>& sourceID);
    void hidePanel();
    CompanionDesktopPanel& makePanel();
    void applyModeFrame(CompanionDesktopPanel& panel);
    void rememberCurrentFrame();
    void closeRequested();
    void setTitle(CompanionDesktopPanel& panel);
    void focusPanel(const UUID& request);
    KORVELRect panelFrame(const CompanionDesktopPanel& panel, double primaryHeight) const;

    std::shared_ptr<CompanionDesktopState> state_;
    WorkspaceModel& model_;
    std::shared_ptr<ReaderService> reader_;
    KORVELAppearanceCoordinator& appearance_;
    ContentFactory makeContent_;
    std::function<CompanionScreenSpace()> screenFrames_;
    std::function<std::unique_ptr<CompanionPrivacyBoundarySource>()> makePrivacyBoundaries_;
    bool watchesScreens_;
    Callbacks callbacks_;

    QPointer<CompanionDesktopPanel> panel_;
    bool isStarted_ = false;
    std::uint64_t observationRevision_ = 0;
    std::optional<bool> appliedExpanded_;
    bool settingFrame_ = false;
    std::optional<UUID> lastFocusRequest_;
    std::optional<std::string> lastGreetingSourceID_;
    bool wasPresented_ = false;
    std::uint64_t appliedFrameResetRevision_;
    bool validatedRestoredSelection_ = false;
    std::optional<CompanionVoiceConversation::Context> lastVoiceContext_;

    // The armed observation: bridges over the registrars the pass read from, and listeners of
    // the stores that have none. Dropped when it fires and when the controller stops.
    std::vector<std::unique_ptr<ObservationBridge>> bridges_;
    std::vector<ChangeNotifier::Subscription> notifiers_;
    bool observationArmed_ = false;
    bool notifierChangeQueued_ = false;
    std::unique_ptr<QObject> screenWatcher_;
    std::unique_ptr<CompanionPrivacyBoundarySource> privacyBoundaries_;
};

}  // namespace korvel
