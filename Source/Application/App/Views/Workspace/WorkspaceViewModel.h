#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/KORVELAlert.h"
#include "KORVELCore/Foundation/UUID.h"
#include "Views/Shell/FolderChooser.h"
#include "Views/Shell/ObservationBridge.h"

namespace korvel {

class CompanionDesktopState;
class CompanionPreferences;
class ReaderService;
class WorkspaceModel;
class WorkspaceWindowState;

// The decisions of the primary workspace window's root: the store-recovery banner and its
// actions, the reload confirmation, the three message alerts, the toolbar's texts, the automatic
// choice of a Session and the Reader rule on a selection change. The widget only shows what this
// says and forwards input.
//
// It watches the model's recovery message and operation flag, failed writes, the three message
// texts, the store-load flags and the sidebar's Session list, and the window state's selection and
// restoration flag; `changed()` follows any of them. The watched selection, sidebar identifiers,
// store flags and restoration flag each run their own reaction when they really changed since
// the last turn (never for the values at construction).
//
// Main thread only; the model, reader, companion state and window state must outlive it.
class WorkspaceViewModel final : public QObject {
    Q_OBJECT

public:
    enum class ColumnVisibility { all, detailOnly };
    enum class AlertKind { error, fallbackNotice, configurationError };

    struct Alert {
        AlertKind kind;
        KORVELAlert alert;
    };

    // Reveals a written recovery item in the file manager.
    using RevealItem = std::function<void(const std::filesystem::path&)>;

    static constexpr const char* recoveryBannerTitle = "Saved data recovery";
    static constexpr const char* exportButtonTitle = "Export Recovery Data\u2026";
    static constexpr const char* retryButtonTitle = "Retry Loading";
    static constexpr const char* exportFolderTitle = "Choose Folder for KORVEL Recovery Data";
    static constexpr const char* reloadTitle = "Reload saved data?";
    static constexpr const char* reloadMessage =
        "This discards edits that could not be saved. Export Recovery Data first if you want to retain those edits.";
    static constexpr const char* discardAndReloadTitle = "Discard Unsaved Edits and Reload";

    WorkspaceViewModel(WorkspaceModel& model, ReaderService& reader, CompanionDesktopState& companion,
                       WorkspaceWindowState& windowState, QObject* parent = nullptr);
    ~WorkspaceViewModel() override;

    WorkspaceModel& model() const { return model_; }
    WorkspaceWindowState& windowState() const { return windowState_; }

    // ---- Banner ----
    bool showsRecoveryBanner() const;
    QString recoveryMessage() const;
    // The banner's buttons are disabled and its progress shows while this holds.
    bool isRecoveryOperationInProgress() const;
    // With failed writes, asks for the reload confirmation; otherwise reloads without discarding.
    void retryLoading();
    // Asks for a folder; a chosen one receives the recovery export, whose item is revealed, or
    // whose failure becomes the model's error message.
    void exportRecoveryData();
    FolderChooser& folderChooser() { return folderChooser_; }
    void setRevealItem(RevealItem reveal) { revealItem_ = std::move(reveal); }

    // ---- Reload confirmation ----
    bool confirmsRecoveryReload() const { return confirmsRecoveryReload_; }
    // "Cancel" first, as the default, then the destructive button.
    static KORVELAlert reloadConfirmation();
    // Ends the confirmation; `discard` reloads allowing the unsaved edits to be dropped.
    void answerReloadConfirmation(bool discard);

    // ---- Alerts, one at a time in the order error, fallback notice, configuration error ----
    std::optional<Alert> currentAlert() const;
    // The alert's button `buttonIndex` was pressed: its message is cleared, and "Retry Saving"
    // also retries the failed writes.
    void answerAlert(const Alert& alert, std::size_t buttonIndex);

    // ---- Toolbar ----
    // While no existing Session is selected.
    bool showsPrivateModeButton() const;
    ColumnVisibility columnVisibility() const { return columnVisibility_; }
    QString sidebarToggleTitle() const;
    void toggleSidebar();

    // ---- Selection ----
    // Once per appearance of the root.
    void appeared() { reconcileAutomaticSessionSelection(); }
    // With the store loaded successfully, an invalid selection and no restoration pending, selects
    // the first Session of the unarchived list, else of the archived one, else none.
    void reconcileAutomaticSessionSelection();

signals:
    void changed();

private:
    struct Watched {
        std::optional<UUID> selectedSessionID;
        std::vector<UUID> sidebarSessionIDs;
        bool isSessionStoreLoaded = false;
        bool didLoadSessionStoreSuccessfully = false;
        bool isStartupRestorationPending = false;
    };
    Watched readWatched() const;
    void heardChange();
    void stopReaderUnlessCompanionReading();
    void retryStoreLoad(bool allowDiscardingUnsavedChanges);

    WorkspaceModel& model_;
    ReaderService& reader_;
    CompanionDesktopState& companion_;
    WorkspaceWindowState& windowState_;
    ObservationBridge modelBridge_;
    ObservationBridge windowBridge_;
    Watched watched_;
    ColumnVisibility columnVisibility_ = ColumnVisibility::all;
    bool confirmsRecoveryReload_ = false;
    FolderChooser folderChooser_;
    RevealItem revealItem_;
    // Tells the model's tasks whether this view model is still there.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel
