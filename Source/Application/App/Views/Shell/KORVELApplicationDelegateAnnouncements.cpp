// Announcements in the shell: building the one coordinator, the rule for when a higher-priority
// flow holds them back, the "News & Announcements" window, and offering pending items again after
// the shell leaves a blocking flow.

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <set>

#include "Announcements/KORVELAnnouncementTrust.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/KORVELReleaseIdentity.h"
#include "Application/KORVELStandardStartup.h"
#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Foundation/KORVELBundleInfo.h"
#include "Reader/ReaderService.h"
#include "Views/Announcements/KORVELAnnouncementsView.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/KORVELApplicationDelegate.h"
#include "Views/Shell/SettingsAndSetupWindows.h"
#include "Views/Shell/WindowFrameAutosave.h"

namespace korvel {

// The transitions of any window after which pending announcements are offered again: a
// window-modal dialog ending (the end of a sheet), an accepted close and a window losing
// activation.
class KORVELApplicationDelegate::AnnouncementTransitionFilter final : public QObject {
public:
    explicit AnnouncementTransitionFilter(KORVELApplicationDelegate& delegate) : delegate_(delegate) {}

protected:
    // Sees the events of every object on the main thread, because it is installed on the
    // application itself. It returns false on every path, so it watches and never swallows an
    // event.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || !widget->isWindow()) return false;
        switch (event->type()) {
            // A Close event reaches this filter before the window handles it, and the window may
            // still refuse. The window is therefore only remembered here; the Hide that follows an
            // accepted close triggers the retry.
            case QEvent::Close:
                closing_.insert(widget);
                break;
            case QEvent::Hide: {
                // erase returns 1 when a Close was seen for this window and 0 for a plain hide,
                // and it clears the entry so that the next hide starts afresh. A plain hide counts
                // only for a window-modal dialog, which can end through accept or reject without a
                // Close event.
                const bool closed = closing_.erase(widget) > 0;
                const auto* dialog = qobject_cast<QDialog*>(widget);
                if (closed || (dialog != nullptr && dialog->windowModality() == Qt::WindowModal)) transition();
                break;
            }
            case QEvent::WindowDeactivate:
                transition();
                break;
            // Drops the pointer of a dying window, so that a later widget allocated at the same
            // address is not taken for one that was closing.
            case QEvent::Destroy:
                closing_.erase(widget);
                break;
            default:
                break;
        }
        return false;
    }

private:
    void transition() {
        // Windows also close and deactivate during launch and quit, and those transitions offer
        // nothing. The retry itself waits for the next turn, so the coordinator does not run
        // inside this event's delivery.
        if (!delegate_.startup_->hasBegun() || delegate_.isTerminating_) return;
        delegate_.retryAnnouncementsAfterTransition();
    }

    KORVELApplicationDelegate& delegate_;
    // The pointers serve as keys for comparison and are not dereferenced.
    std::set<QWidget*> closing_;
};

namespace {

// Old window content may be running the very click that replaced it, so it goes on the next turn;
// it stays a hidden child of the window until then, so that it never outlives the window and the
// coordinator its views observe.
void retireAnnouncementsContent(QMainWindow& window, QWidget& old) {
    old.hide();
    // takeCentralWidget hands ownership to the caller, so without this parent the old content
    // would belong to nobody if the window were destroyed before the deferred deletion runs.
    old.setParent(&window);
    old.deleteLater();
}

}  // namespace

KORVELAnnouncementCoordinator& KORVELApplicationDelegate::announcementCoordinator() {
    if (!announcementCoordinator_) {
        const QPointer<KORVELApplicationDelegate> self(this);
        KORVELAnnouncementCoordinator::Configuration configuration;
        // The coordinator may ask after the delegate is gone. Both callbacks then give the answer
        // that holds announcements back: consent not recorded here, and a higher-priority flow
        // active in the next one.
        configuration.environment.consentRecorded = [self] { return self && self->consentIsValid(); };
        configuration.environment.higherPriorityFlowActive = [self] { return !self || self->higherPriorityFlowActive(); };
        configuration.defaults = defaults_;
        configuration.verifier = AnnouncementVerifier{KORVELAnnouncementTrust::trustedKeys()};
        // A product version that does not parse becomes version zero instead of stopping the
        // coordinator from being built.
        configuration.audience.appVersion = AppVersion::parse(KORVELReleaseIdentity::productVersion()).value_or(AppVersion::zero());
        configuration.audience.edition = announcementEdition;
        configuration.audience.channel = announcementChannel;
        configuration.bundleIdentifier = KORVELBundleInfo::main().identifier().value_or(std::string());
        configuration.mediaFetcherTimeoutSeconds = 60;
        const KORVELAnnouncementCoordinatorFactory& factory = environment_.announcementCoordinatorFactory;
        announcementCoordinator_ =
            factory ? factory(mainExecutor_, std::move(configuration)) : makeKORVELAnnouncementCoordinator(mainExecutor_, std::move(configuration));
    }
    return *announcementCoordinator_;
}

QMainWindow* KORVELApplicationDelegate::announcementsWindow() const { return announcementsWindow_.data(); }

// Takes a fresh snapshot on each call and caches nothing. It does have a side effect: model()
// creates the workspace model if nothing has used it yet.
AnnouncementGateConditions KORVELApplicationDelegate::announcementGateConditions() {
    AnnouncementGateConditions c;
    c.isQuitting = isTerminating_ || quitPreparationRunning_;
    c.isStartupPresentationPending = startup_->isAnnouncementPresentationPending();
    c.isApplicationInactive = !environment_.isApplicationActive();
    c.hasModalWindow = QApplication::activeModalWidget() != nullptr;
    // activeModalWidget names one modal window at most, so sheets are searched for separately: any
    // visible dialog that is modal to its window sets the flag.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const auto* dialog = qobject_cast<QDialog*>(window);
        if (dialog != nullptr && dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) c.hasAttachedSheet = true;
    }
    c.hasFirstRunAgreement = firstRunAgreementWindow_ != nullptr;
    const QWidget* setup = settingsAndSetupWindows_->setupAssistantWindow();
    // The assistant's window can exist while hidden, so existence alone does not count. The
    // first-run agreement above is different: its window counts as long as it exists.
    c.isSetupAssistantVisible = setup != nullptr && setup->isVisible();
    c.isMaintenanceRunning = maintenanceCoordinator_->isRunning();
    WorkspaceModel& workspace = model();
    c.cannotPerformBackupMaintenance = !workspace.canPerformBackupMaintenance();
    c.isModelDownloadActive = workspace.localModels().activeDownloadModel().has_value();
    c.isAnnouncementsWindowOnScreen = announcementsWindow_ && (announcementsWindow_->isVisible() || announcementsWindow_->isMinimized());
    CompanionVoiceConversation& voice = companion_->voice();
    const CompanionVoiceInputState input = voice.inputState();
    c.isCompanionCallOrVoiceActive = companion_->isCallOpen() || companion_->isPreparingCallAttachments() || voice.isConversationActive() ||
                                     input == CompanionVoiceInputState::preparing || input == CompanionVoiceInputState::listening ||
                                     input == CompanionVoiceInputState::finalizing;
    c.isReaderActive = reader_->activity().kind != ReaderActivity::Kind::idle;
    return c;
}

bool KORVELApplicationDelegate::higherPriorityFlowActive() { return AnnouncementGate::higherPriorityFlowActive(announcementGateConditions()); }

void KORVELApplicationDelegate::presentAnnouncements(const KORVELAnnouncementsMode& mode) {
    const bool isHistory = mode.kind == KORVELAnnouncementsMode::Kind::history;
    // Pending items stop here before any window or view is made. History skips both checks, so it
    // opens even during a blocking flow or without consent.
    if (!isHistory && (higherPriorityFlowActive() || !consentIsValid())) return;
    if (!announcementsWindow_) {
        auto* window = new QMainWindow(nullptr, Qt::Window);
        window->setObjectName("announcements-window");
        // Closing only hides the window, so announcementsWindow_ stays set and the next
        // presentation reuses the window, its frame autosave and its lifecycle watching instead of
        // creating them again.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setWindowTitle(announcementsWindowTitle);
        window->setMinimumSize(announcementsMinimumSize);
        window->resize(announcementsContentSize);
        window->setCentralWidget(new QWidget());
        auto* autosave = new WindowFrameAutosave(*window, defaults_, announcementsAutosaveName);
        autosave->restore();
        announcementsWindow_ = window;
        watchWindow(*window);
    }
    QMainWindow* window = announcementsWindow_;
    const QPointer<KORVELApplicationDelegate> self(this);
    auto* view = new KORVELAnnouncementsView(
        announcementCoordinator(), *appearanceCoordinator_, mode,
        [self] {
            if (self && self->announcementsWindow_) self->announcementsWindow_->close();
        },
        announcementWindowActivity_.get());
    // On the first presentation this takes the empty placeholder, later the previous view or the
    // placeholder left by a close. Taking it before the new root is set leaves its disposal to the
    // deferred path above.
    if (QWidget* old = window->takeCentralWidget()) retireAnnouncementsContent(*window, *old);
    window->setCentralWidget(new KORVELThemedRoot(*appearanceCoordinator_, true, view));
    if (!window->isVisible()) {
        if (const std::optional<QRect> screen = environment_.screenFrame()) {
            const QSize current = window->size();
            // Grows a smaller restored size to the default, keeps a larger one, and caps both to
            // the screen less a margin. With a current size of 1040x780, a 1920x1080 screen gives
            // 1040x780 and an 800x600 screen gives 760x540, where the minimum also drops from
            // 780x600 to 760x540.
            const int width = std::min(screen->width() - 40, std::max(current.width(), announcementsContentSize.width()));
            const int height = std::min(screen->height() - 60, std::max(current.height(), announcementsContentSize.height()));
            // A small screen wins over the minimum size.
            window->setMinimumSize(std::min(announcementsMinimumSize.width(), width), std::min(announcementsMinimumSize.height(), height));
            // The minimum has to be lowered before this call, because Qt bounds a resize to the
            // minimum size.
            window->resize(width, height);
            // Centres the window, replacing any restored position. At 1040x780 on a 1920x1080
            // screen starting at the origin, (959, 539) minus (519, 389) puts it at (440, 150). A
            // window already visible skips this block and stays where the user left it.
            window->move(screen->center() - window->rect().center());
        }
    }
    // Clears just the minimised bit, so a window that was maximised before comes back maximised.
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    if (QWidget* focus = view->initialFocus()) focus->setFocus();
    updateAnnouncementWindowActivity();
    if (isHistory) environment_.activateApplication();
    refreshAnnouncementsMenuItem();
}

void KORVELApplicationDelegate::updateAnnouncementWindowActivity() {
    // Once a quit is being prepared the flag stays cleared.
    if (isTerminating_ || quitPreparationRunning_) return;
    announcementWindowActivity_->isVisible.set(announcementsWindow_ && announcementsWindow_->isVisible() && !announcementsWindow_->isMinimized());
}

void KORVELApplicationDelegate::announcementsWindowWillClose() {
    // Set directly and not through updateAnnouncementWindowActivity, which returns early during a
    // quit and would read the window's visibility while the close is still under way.
    announcementWindowActivity_->isVisible.set(false);
    // A closed window keeps no content; the next presentation gives it new views.
    if (QWidget* old = announcementsWindow_->takeCentralWidget()) retireAnnouncementsContent(*announcementsWindow_, *old);
    announcementsWindow_->setCentralWidget(new QWidget());
    if (startup_->hasBegun() && !isTerminating_) retryAnnouncementsAfterTransition();
}

void KORVELApplicationDelegate::installAnnouncementActivityObservation() {
    const UUID generation = UUID::random();
    // The new generation comes first: a turn still queued by an earlier observation cycle then
    // finds a different value and ends without subscribing again.
    announcementObservationGeneration_ = generation;
    // Deleting the old filter also removes it from the application, so repeated installs leave one
    // filter. On the first call the pointer is null and the delete does nothing.
    delete announcementTransitions_;
    announcementTransitions_ = new AnnouncementTransitionFilter(*this);
    QCoreApplication::instance()->installEventFilter(announcementTransitions_);
    if (announcementObservationGeneration_ == generation && startup_->hasBegun() && !isTerminating_) observeAnnouncementActivity(generation);
}

// Runs one cycle: subscribe to everything the gate and menu item depend on, wait for the first
// change, then on the next turn drop the subscriptions, offer pending items and start a new cycle.
// Subscribing afresh also picks up properties that a derived value has only now begun to read.
void KORVELApplicationDelegate::observeAnnouncementActivity(const UUID& generation) {
    auto observation = std::make_unique<AnnouncementObservation>();
    const QPointer<KORVELApplicationDelegate> self(this);
    AnnouncementObservation* cycle = observation.get();
    // The first change ends the cycle on the next turn; later ones within it add nothing.
    auto heard = [self, cycle, generation] {
        // The order matters: cycle is dereferenced only after it proves to be the stored
        // observation, since a replaced one is already destroyed. Until the last line of this
        // method stores it, changes caused by the set-up itself are ignored.
        if (!self || self->announcementObservation_.get() != cycle || cycle->heard) return;
        cycle->heard = true;
        // The reset destroys the subscriptions, including the one whose callback is running now,
        // so it has to wait until that notification has returned.
        QTimer::singleShot(0, self.data(), [self, generation] {
            if (!self || self->announcementObservationGeneration_ != generation || self->isTerminating_) return;
            self->announcementObservation_.reset();
            self->refreshAnnouncementsMenuItem();
            self->announcementCoordinator().offerPendingItems();
            // Checked again because offering items can run code that stops or reinstalls the
            // observation; a stale cycle must not replace the newer one.
            if (self->announcementObservationGeneration_ == generation && self->startup_->hasBegun() && !self->isTerminating_) {
                self->observeAnnouncementActivity(generation);
            }
        });
    };
    WorkspaceModel& workspace = model();
    std::set<std::string_view> modelProperties;
    {
        // Records which properties the call below reads, so the subscriptions follow the model's
        // own rule without a hand-kept list. The scope ends before subscribing, so later reads are
        // not recorded.
        ObservationTracking tracking;
        (void)workspace.canPerformBackupMaintenance();
        modelProperties = tracking.accessedProperties();
    }
    for (const std::string_view property : modelProperties) {
        cycle->properties.push_back(workspace.registrar().observe(property, [heard](std::string_view, ObservationPhase) { heard(); }));
    }
    cycle->properties.push_back(maintenanceCoordinator_->registrar.observe(maintenanceCoordinator_->isRunning.name(),
                                                                           [heard](std::string_view, ObservationPhase) { heard(); }));
    KORVELAnnouncementCoordinator& announcements = announcementCoordinator();
    std::set<std::string_view> announcementProperties;
    {
        // The menu item's count is derived; what it reads is what is observed.
        ObservationTracking tracking;
        (void)announcements.unreadCount();
        (void)announcements.automaticChecksEnabled();
        announcementProperties = tracking.accessedProperties();
    }
    for (const std::string_view property : announcementProperties) {
        cycle->properties.push_back(announcements.registrar.observe(property, [heard](std::string_view, ObservationPhase) { heard(); }));
    }
    cycle->notifiers.push_back(workspace.localModels().changes().observe(heard));
    cycle->notifiers.push_back(companion_->changes().observe(heard));
    cycle->notifiers.push_back(reader_->changes().observe(heard));
    announcementObservation_ = std::move(observation);
}

void KORVELApplicationDelegate::stopAnnouncementObservation() {
    // A fresh generation turns any queued cycle into a no-op, and clearing the filter pointer
    // below keeps a later install or stop from deleting it twice.
    announcementObservationGeneration_ = UUID::random();
    delete announcementTransitions_;
    announcementTransitions_ = nullptr;
    announcementObservation_.reset();
}

void KORVELApplicationDelegate::retryAnnouncementsAfterTransition() {
    const QPointer<KORVELApplicationDelegate> self(this);
    // Conditions are tested again on the next turn because a quit may have started since. Several
    // transitions in one event queue several offers; they are not merged here.
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->startup_->hasBegun() || self->isTerminating_) return;
        self->announcementCoordinator().offerPendingItems();
    });
}

}  // namespace korvel
