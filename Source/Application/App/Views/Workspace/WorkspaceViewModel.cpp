/*
 * Decides what the workspace window shows: the recovery banner, the alert that is due, the
 * toolbar's state and which Session gets selected by itself. Changes in the model and the window
 * state arrive through two bridges at heardChange, which compares a snapshot with the last one,
 * stops the reader or picks a Session if needed, and then emits `changed` for the view to read
 * everything again. Alerts are not stored here but derived from the model's messages, and
 * answering one clears its message. Long work runs as detached tasks that report back through the
 * model.
 */
#include "Views/Workspace/WorkspaceViewModel.h"

#include <utility>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Reader/ReaderService.h"
#include "Views/Shell/FileRevealer.h"

namespace korvel {

namespace {

constexpr const char* errorTitle = "KORVEL Error";
constexpr const char* fallbackTitle = "Using Fallback Model";
constexpr const char* configurationTitle = "Configuration Error";
// Both the button's label and what answerAlert compares to recognise it, so the two places must
// share this constant.
constexpr const char* retrySavingTitle = "Retry Saving";

Task<void> retryWrites(WorkspaceModel& model) { (void)co_await model.retryFailedPersistence(); }

// Runs detached and may finish after the view model is gone, so it holds only a weak token for it.
// The model is held by reference and must outlive the task.
Task<void> exportInto(WorkspaceModel& model, std::filesystem::path folder, std::weak_ptr<bool> alive,
                      WorkspaceViewModel::RevealItem reveal) {
    std::exception_ptr failure;
    std::filesystem::path item;
    try {
        item = co_await model.exportSessionRecovery(std::move(folder));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Reported before the token is looked at: a failure needs only the model, whose
        // errorMessage then comes up as an alert.
        model.errorMessage.set(errorDescription(failure));
        co_return;
    }
    // The default `reveal` uses the view model, so it may run only while the token still exists
    // and reads true.
    const auto token = alive.lock();
    if (token && *token && reveal) reveal(item);
}

}  // namespace

WorkspaceViewModel::WorkspaceViewModel(WorkspaceModel& model, ReaderService& reader, CompanionDesktopState& companion,
                                       WorkspaceWindowState& windowState, QObject* parent)
    : QObject(parent),
      model_(model),
      reader_(reader),
      companion_(companion),
      windowState_(windowState),
      modelBridge_(model.registrar(),
                   {"sessionRecoveryMessage", "isSessionRecoveryOperationInProgress", "persistenceFailures", "errorMessage",
                    "fallbackNoticeMessage", "configurationError", "isSessionStoreLoaded", "didLoadSessionStoreSuccessfully",
                    "sidebarSessions", "sessions"}),
      windowBridge_(windowState.registrar(), {"selectedSessionID", "isStartupRestorationPending"}) {
    // Taken before the bridges are connected, so the first change heard is compared with the real
    // starting state and not with an empty one.
    watched_ = readWatched();
    connect(&modelBridge_, &ObservationBridge::changed, this, &WorkspaceViewModel::heardChange);
    connect(&windowBridge_, &ObservationBridge::changed, this, &WorkspaceViewModel::heardChange);
    // Each revealer deletes itself when finished; as a child of the view model it goes at the
    // latest with it.
    revealItem_ = [this](const std::filesystem::path& item) {
        auto* revealer = new FileRevealer(this);
        connect(revealer, &FileRevealer::finished, revealer, &QObject::deleteLater);
        revealer->reveal(item);
    };
}

WorkspaceViewModel::~WorkspaceViewModel() { *alive_ = false; }

// Keeps only the ids of the sidebar rows, in order. Adding, removing or reordering rows therefore
// counts as a change, while a row that changes but keeps its id and place does not.
WorkspaceViewModel::Watched WorkspaceViewModel::readWatched() const {
    Watched now;
    now.selectedSessionID = windowState_.selectedSessionID();
    for (const SidebarSession& row : model_.sidebarSessions()) now.sidebarSessionIDs.push_back(row.id);
    now.isSessionStoreLoaded = model_.isSessionStoreLoaded();
    now.didLoadSessionStoreSuccessfully = model_.didLoadSessionStoreSuccessfully();
    now.isStartupRestorationPending = windowState_.isStartupRestorationPending();
    return now;
}

void WorkspaceViewModel::heardChange() {
    const Watched now = readWatched();
    // The new snapshot is stored before anything acts on it. Reconciling can set the selection,
    // which is itself observed, and that later change must be compared with this state and not the
    // old one.
    const Watched before = std::exchange(watched_, now);
    if (now.selectedSessionID != before.selectedSessionID) stopReaderUnlessCompanionReading();
    if (now.sidebarSessionIDs != before.sidebarSessionIDs || now.isSessionStoreLoaded != before.isSessionStoreLoaded ||
        now.didLoadSessionStoreSuccessfully != before.didLoadSessionStoreSuccessfully ||
        now.isStartupRestorationPending != before.isStartupRestorationPending) {
        reconcileAutomaticSessionSelection();
    }
    // Emitted even when the snapshots are equal, because messages and the recovery state are
    // observed but are not part of the snapshot.
    emit changed();
}

// ---- Banner ----

bool WorkspaceViewModel::showsRecoveryBanner() const { return model_.sessionRecoveryMessage().has_value(); }

QString WorkspaceViewModel::recoveryMessage() const {
    return QString::fromStdString(model_.sessionRecoveryMessage().value_or(std::string()));
}

bool WorkspaceViewModel::isRecoveryOperationInProgress() const { return model_.isSessionRecoveryOperationInProgress(); }

void WorkspaceViewModel::retryLoading() {
    // Writes that failed would be lost by a reload, so this only raises the flag that makes the
    // view ask; answerReloadConfirmation carries on from there. A further click while the flag is
    // up does nothing. With no failed writes the reload starts at once.
    if (!model_.persistenceFailures().empty()) {
        if (!confirmsRecoveryReload_) {
            confirmsRecoveryReload_ = true;
            emit changed();
        }
        return;
    }
    retryStoreLoad(false);
}

void WorkspaceViewModel::retryStoreLoad(bool allowDiscardingUnsavedChanges) {
    detach(model_.mainExecutor(), model_.retrySessionStoreLoad(allowDiscardingUnsavedChanges));
}

void WorkspaceViewModel::exportRecoveryData() {
    FolderChooser::Request request;
    request.title = exportFolderTitle;
    const std::optional<std::filesystem::path> folder = folderChooser_.choose(request);
    // No folder means the choice was cancelled: nothing is exported and no error is shown.
    if (!folder) return;
    detach(model_.mainExecutor(), exportInto(model_, *folder, alive_, revealItem_));
}

KORVELAlert WorkspaceViewModel::reloadConfirmation() {
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::warning;
    alert.messageText = reloadTitle;
    alert.informativeText = reloadMessage;
    // The order matters: defaultButton 0 is Cancel, destructiveButtons names 1, and WorkspaceView
    // takes index 1 as the wish to discard.
    alert.buttons = {"Cancel", discardAndReloadTitle};
    alert.defaultButton = 0;
    alert.destructiveButtons = {1};
    return alert;
}

void WorkspaceViewModel::answerReloadConfirmation(bool discard) {
    // Lowered whatever the answer, or the view would present the same confirmation again on its
    // next pass.
    confirmsRecoveryReload_ = false;
    if (discard) retryStoreLoad(true);
    emit changed();
}

// ---- Alerts ----

std::optional<WorkspaceViewModel::Alert> WorkspaceViewModel::currentAlert() const {
    // The order of these checks is the priority: error, then fallback notice, then configuration
    // error. An alert remains the current one until its message is cleared, and only then does the
    // next come up.
    if (const auto& message = model_.errorMessage()) {
        KORVELAlert alert;
        alert.style = KORVELAlert::Style::warning;
        alert.messageText = errorTitle;
        alert.informativeText = *message;
        // With failed writes the retry button comes first, which moves "OK" from index 0 to index
        // 1.
        alert.buttons = model_.persistenceFailures().empty() ? std::vector<std::string>{"OK"}
                                                             : std::vector<std::string>{retrySavingTitle, "OK"};
        return Alert{AlertKind::error, std::move(alert)};
    }
    if (const auto& message = model_.fallbackNoticeMessage()) {
        KORVELAlert alert;
        alert.style = KORVELAlert::Style::informational;
        alert.messageText = fallbackTitle;
        alert.informativeText = *message;
        alert.buttons = {"Continue"};
        return Alert{AlertKind::fallbackNotice, std::move(alert)};
    }
    if (const auto& message = model_.configurationError()) {
        KORVELAlert alert;
        alert.style = KORVELAlert::Style::warning;
        alert.messageText = configurationTitle;
        alert.informativeText = *message;
        alert.buttons = {"OK"};
        return Alert{AlertKind::configurationError, std::move(alert)};
    }
    return std::nullopt;
}

void WorkspaceViewModel::answerAlert(const Alert& alert, std::size_t buttonIndex) {
    switch (alert.kind) {
        case AlertKind::error: {
            // Looks the button up in the alert that was shown, since the model may have changed
            // meanwhile. Index 0 is a retry for {"Retry Saving", "OK"} but a plain dismissal for
            // {"OK"}; an index past the end also just dismisses.
            const bool retry = buttonIndex < alert.alert.buttons.size() && alert.alert.buttons[buttonIndex] == retrySavingTitle;
            // Cleared before the retry starts, so that a new message set by the retry is not wiped
            // out.
            model_.errorMessage.set(std::nullopt);
            if (retry) detach(model_.mainExecutor(), retryWrites(model_));
            break;
        }
        case AlertKind::fallbackNotice: model_.fallbackNoticeMessage.set(std::nullopt); break;
        case AlertKind::configurationError: model_.configurationError.set(std::nullopt); break;
    }
}

// ---- Toolbar ----

bool WorkspaceViewModel::showsPrivateModeButton() const { return !model_.session(windowState_.selectedSessionID()).has_value(); }

QString WorkspaceViewModel::sidebarToggleTitle() const {
    // The title names what a click will do, not the present state.
    return columnVisibility_ == ColumnVisibility::detailOnly ? QStringLiteral("Show Sessions Sidebar") : QStringLiteral("Hide Sessions Sidebar");
}

void WorkspaceViewModel::toggleSidebar() {
    columnVisibility_ = columnVisibility_ == ColumnVisibility::detailOnly ? ColumnVisibility::all : ColumnVisibility::detailOnly;
    emit changed();
}

// ---- Selection ----

void WorkspaceViewModel::reconcileAutomaticSessionSelection() {
    const bool ready = model_.isSessionStoreLoaded() && model_.didLoadSessionStoreSuccessfully();
    const bool valid = model_.session(windowState_.selectedSessionID()).has_value();
    // Leaves the selection alone until the store has loaded successfully and startup restoration
    // is over, and never replaces a selection that still names an existing Session.
    if (!ready || valid || windowState_.isStartupRestorationPending()) return;
    std::optional<UUID> candidate;
    if (const auto unarchived = model_.filteredSessions(false, ""); !unarchived.empty()) {
        candidate = unarchived.front().id;
    } else if (const auto archived = model_.filteredSessions(true, ""); !archived.empty()) {
        candidate = archived.front().id;
    }
    // The first unarchived Session wins, then the first archived one. With neither, the candidate
    // is empty and a selection left over from a Session that no longer exists is cleared.
    windowState_.selectedSessionID.set(candidate);
}

// Runs when the selection changes. Reading goes on only if the companion is enabled, its
// navigation Session exists, and the text being read is the companion's greeting or a turn of that
// Session; otherwise the reader is stopped as interrupted.
void WorkspaceViewModel::stopReaderUnlessCompanionReading() {
    const ReaderActivity activity = reader_.activity();
    const auto navigation = model_.session(companion_.readerNavigationSessionID());
    bool keepsReading = false;
    // A preview does not count as reading, so it stops with the selection change; waiting for more
    // text does count, as that reading is still to go on.
    const bool reads = (activity.kind == ReaderActivity::Kind::speaking && !activity.isPreview) ||
                       activity.kind == ReaderActivity::Kind::waitingForMoreText;
    if (companion_.preferences().enabled() && navigation && reads) {
        const auto greeting = companion_.greetingSourceID();
        keepsReading = greeting && activity.sourceID == *greeting;
        for (const KORVELTurn& turn : navigation->turns) {
            // Ends the search at the first match, and skips it altogether if the greeting already
            // matched; without this a later turn would overwrite the result with false.
            if (keepsReading) break;
            keepsReading = turn.id.uuidString() == activity.sourceID;
        }
    }
    if (!keepsReading) reader_.stop(ReaderPlaybackOutcome::interrupted);
}

}  // namespace korvel
