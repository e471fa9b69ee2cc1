/*
 * Keeps one Settings window and one setup window, each built at its first opening and then reused
 * as a shell whose content is replaced. Unless the assistant is already open, an opening builds a
 * new view, wraps it in a themed root, puts it into the shell, and sizes, places and shows the
 * window. The window pointers own their windows, while the view pointers merely watch, since a
 * view goes away with the content it sat in. A close asked for by the assistant's view and one
 * from the window system meet the same question; the hand-over to the workspace skips it.
 */
#include "Views/Shell/SettingsAndSetupWindows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QVBoxLayout>

#include "Application/KORVELAlert.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Settings/SettingsWindowLayout.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Views/Setup/KORVELSetupAssistantView.h"
#include "Views/Setup/KORVELSetupWindowLayout.h"
#include "Views/Shell/CentredWindowLayout.h"

namespace korvel {

// The setup window asks before the window system's close goes through.
class SettingsAndSetupWindows::SetupAssistantWindow final : public QWidget {
public:
    explicit SetupAssistantWindow(std::function<bool()> mayClose) : mayClose_(std::move(mayClose)) {
        setObjectName("setup-assistant-window");
        setWindowTitle(SettingsAndSetupWindows::setupTitle);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }

    void setContent(QWidget* content) {
        auto* box = layout();
        // Taking an item out of the layout frees neither the item nor its widget, so both are
        // dropped here. The widget goes through deleteLater because the call may come from a
        // handler inside the old content, which must be able to return first.
        while (QLayoutItem* item = box->takeAt(0)) {
            if (QWidget* old = item->widget()) old->deleteLater();
            delete item;
        }
        box->addWidget(content);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // An ignored close event leaves the window on screen. An accepted one just hides it, as
        // delete-on-close is not set, so the owner's pointer stays valid for the next opening.
        if (mayClose_ && !mayClose_()) {
            event->ignore();
            return;
        }
        event->accept();
    }

private:
    std::function<bool()> mayClose_;
};

namespace {

// Sizes and places a window, shows it, and places it again when showing it brought the window
// system's frame (margins are known only once a window is on screen).
void placeAndShow(QWidget& window, const std::function<void()>& place) {
    const QMargins before = frameMarginsOf(window);
    place();
    // Clears the minimised bit alone, so a window that was both minimised and maximised comes back
    // maximised. Without this, show() would leave it minimised.
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    // At a first showing the margins usually go from zero to the real frame, so the first
    // placement was computed without a title bar. When a window is shown again with the same
    // margins, one placement is enough.
    if (frameMarginsOf(window) != before) place();
    window.raise();
    window.activateWindow();
}

void bringToFront(QWidget& window) {
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

// The parts of a window outside its themed root (the toolbar) take the root's colours.
void wearThemeOf(QMainWindow& window, KORVELThemedRoot& root, SettingsWindowChrome& chrome) {
    const auto wear = [&window, &root, &chrome] {
        window.setPalette(root.palette());
        chrome.tintToolbar(window);
    };
    wear();
    // The lambda holds references to the root and the window; as sender and context object, the
    // death of either ends the connection. Each opening of Settings connects its new root, and the
    // old connection goes with the old root.
    QObject::connect(&root, &KORVELThemedRoot::appearanceChanged, &window, wear);
}

std::optional<QRect> defaultScreenFrame(QWidget* primary, QWidget& window) {
    QScreen* screen = nullptr;
    if (primary != nullptr) screen = primary->screen();
    if (screen == nullptr) screen = window.screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    return screen->availableGeometry();
}

}  // namespace

SettingsAndSetupWindows::SettingsAndSetupWindows(KORVELAppearanceCoordinator& appearance, KORVELSetupAssistantCoordinator& setupAssistant,
                                                 SettingsWindowChrome& settingsChrome, KORVELAlertPresenting& alerts, Callbacks callbacks,
                                                 QObject* parent)
    : QObject(parent),
      appearance_(appearance),
      setupAssistant_(setupAssistant),
      settingsChrome_(settingsChrome),
      alerts_(alerts),
      callbacks_(std::move(callbacks)) {}

// Neither window has a parent, so Qt would not delete them. Deleting them here, before the members
// are destroyed, also ends the views whose callbacks capture this object. A window that was never
// opened is null, which delete accepts.
SettingsAndSetupWindows::~SettingsAndSetupWindows() {
    delete settingsWindow_;
    delete setupWindow_;
}

// Defined here because turning the pointer into a QWidget* needs the complete window class, which
// the header only declares.
QWidget* SettingsAndSetupWindows::setupAssistantWindow() const { return setupWindow_; }
SettingsView* SettingsAndSetupWindows::settingsView() const { return settingsView_; }
KORVELSetupAssistantView* SettingsAndSetupWindows::setupAssistantView() const { return setupView_; }

std::optional<QRect> SettingsAndSetupWindows::screenFrameFor(QWidget& window) const {
    // When the callback is set its answer is final: an empty result means no screen and does not
    // fall back to the default search.
    if (callbacks_.visibleScreenFrame) return callbacks_.visibleScreenFrame(window);
    return defaultScreenFrame(callbacks_.primaryWindow ? callbacks_.primaryWindow() : nullptr, window);
}

// Rebuilds the content even when the window is already showing, so unsaved input in the old view
// is lost and the new category takes effect.
void SettingsAndSetupWindows::openSettings(std::string_view initialCategory) {
    if (callbacks_.invalidateStartupPresentation) callbacks_.invalidateStartupPresentation();
    if (settingsWindow_ == nullptr) {
        settingsWindow_ = new QMainWindow;
        settingsWindow_->setObjectName("settings-window");
        settingsWindow_->setWindowTitle(settingsTitle);
        settingsWindow_->resize(SettingsWindowLayout::contentSize);
        settingsChrome_.installToolbar(*settingsWindow_);
    }
    // New content at every opening: the requested category, and no leftover drafts.
    SettingsView::Callbacks viewCallbacks;
    viewCallbacks.mainExecutor = callbacks_.mainExecutor;
    viewCallbacks.defaults = callbacks_.defaults;
    viewCallbacks.announcements = callbacks_.announcements;
    viewCallbacks.launchPreferences = callbacks_.launchPreferences;
    viewCallbacks.personalisationPreferences = callbacks_.personalisationPreferences;
    viewCallbacks.resetFirstRunConsent = callbacks_.resetFirstRunConsent;
    viewCallbacks.providerConnections = callbacks_.providerConnections;
    viewCallbacks.privateModePreferences = callbacks_.privateModePreferences;
    // If the assistant is already open, the step passed here is ignored and the window just comes
    // to the front.
    viewCallbacks.openLocalModelVerification = [this](KORVELSetupStep step) { openSetupAssistant(step); };
    viewCallbacks.workspace = callbacks_.workspace;
    viewCallbacks.maintenanceCoordinator = callbacks_.maintenanceCoordinator;
    viewCallbacks.folderChooser = callbacks_.folderChooser;
    viewCallbacks.alerts = &alerts_;
    viewCallbacks.revealInFileManager = callbacks_.revealInFileManager;
    viewCallbacks.configureMaintenancePage = callbacks_.configureMaintenancePage;
    viewCallbacks.reader = callbacks_.reader;
    viewCallbacks.companion = callbacks_.companion;
    auto* view = new SettingsView(appearance_, setupAssistant_, settingsChrome_.sidebarState(), std::move(viewCallbacks), initialCategory);
    settingsView_ = view;
    auto* root = new KORVELThemedRoot(appearance_, true, view);
    // QMainWindow owns its central widget and disposes of the one it replaces, taking the previous
    // root along. settingsView_ already points at the new view by then.
    settingsWindow_->setCentralWidget(root);
    wearThemeOf(*settingsWindow_, *root, settingsChrome_);
    // The screen frame is looked up inside the callback, so a second placement after showing asks
    // for it again.
    placeAndShow(*settingsWindow_, [this] { restoreSettingsWindowFrame(); });
}

void SettingsAndSetupWindows::restoreSettingsWindowFrame() {
    if (const auto frame = screenFrameFor(*settingsWindow_)) {
        SettingsWindowLayout::apply(*settingsWindow_, *frame);
    } else {
        SettingsWindowLayout::applyWithoutScreen(*settingsWindow_);
    }
}

void SettingsAndSetupWindows::openSetupAssistant(std::optional<KORVELSetupStep> initialStep) {
    if (callbacks_.invalidateStartupPresentation) callbacks_.invalidateStartupPresentation();
    // A window closed earlier is neither visible nor minimised, so it falls through and gets a new
    // view on the requested step.
    if (setupWindow_ != nullptr && (setupWindow_->isVisible() || setupWindow_->isMinimized())) {
        // An open assistant keeps its step.
        bringToFront(*setupWindow_);
        return;
    }
    SetupAssistantModel::Inputs inputs;
    inputs.coordinator = &setupAssistant_;
    inputs.workspace = callbacks_.workspace ? callbacks_.workspace() : nullptr;
    // Without defaults or an executor from the application, the coordinator's own are used, so the
    // view has both even when the callbacks are left empty.
    inputs.defaults = callbacks_.defaults ? callbacks_.defaults : setupAssistant_.defaults();
    inputs.close = [this] { closeSetupAssistant(); };
    inputs.openKORVEL = [this] { handOverFromSetup(); };
    inputs.initialStep = initialStep;
    Executor& executor = callbacks_.mainExecutor != nullptr ? *callbacks_.mainExecutor : setupAssistant_.registrar().executor();
    auto* view = new KORVELSetupAssistantView(executor, std::move(inputs), &appearance_);
    setupView_ = view;
    auto* root = new KORVELThemedRoot(appearance_, true, view);
    if (setupWindow_ == nullptr) setupWindow_ = new SetupAssistantWindow([this] { return confirmSetupAssistantClose(); });
    setupWindow_->setContent(root);
    // Needs the window to exist, as its own screen may decide the answer. The result is captured
    // by value and serves both placements; without a screen the assistant is shown where the
    // system puts it.
    const auto frame = screenFrameFor(*setupWindow_);
    placeAndShow(*setupWindow_, [this, frame] {
        if (frame) KORVELSetupWindowLayout::apply(*setupWindow_, *frame);
    });
}

void SettingsAndSetupWindows::closeSetupAssistant() {
    if (setupWindow_ == nullptr) return;
    // Uses hide() rather than close(), which would send a close event and ask the question a
    // second time.
    if (confirmSetupAssistantClose()) setupWindow_->hide();
}

void SettingsAndSetupWindows::handOverFromSetup() {
    if (callbacks_.prepareHandOver) callbacks_.prepareHandOver();
    // The workspace appears before the assistant is hidden, so the user is not left without a
    // window in between.
    if (callbacks_.showPrimaryWorkspace) callbacks_.showPrimaryWorkspace();
    if (setupWindow_ != nullptr) setupWindow_->hide();
}

bool SettingsAndSetupWindows::confirmSetupAssistantClose() {
    // Checked first so that quitting is not held up by a dialog. This path and the completed one
    // leave the suppression flag untouched.
    if (callbacks_.isTerminating && callbacks_.isTerminating()) return true;
    const auto& state = setupAssistant_.state();
    if (state.isCompleted) return true;
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::informational;
    alert.messageText = "Close Setup?";
    alert.informativeText =
        state.suppressesAutomaticPresentation
            ? "Your committed progress is saved. Automatic startup presentation is currently off; you can reopen Setup Assistant from Help or Settings."
            : "Your committed progress is saved. Because setup is incomplete, Setup Assistant will open again the next time KORVEL starts.";
    alert.buttons = {"Close Setup", "Keep Setting Up"};
    // Starts from the stored flag, so confirming without touching the box writes the same value
    // back.
    alert.checkBox = KORVELAlert::CheckBox{"Do not open Setup Assistant automatically at startup", state.suppressesAutomaticPresentation};
    const KORVELAlertResponse response = alerts_.present(alert);
    // Index 0 is "Close Setup", the first button in the list. Ticking the box and then choosing
    // "Keep Setting Up" gives index 1: the window stays open and the tick is discarded.
    if (response.buttonIndex != 0) return false;
    setupAssistant_.setSuppressesAutomaticPresentation(response.isCheckBoxChecked);
    return true;
}

}  // namespace korvel
