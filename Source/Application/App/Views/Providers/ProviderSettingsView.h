#pragma once

#include <QWidget>

#include <memory>

#include "Application/ProviderSettings/ProviderConnectionEditorModel.h"
#include "Application/ProviderSettings/ProviderSettingsPaneState.h"
#include "Foundation/ChangeNotifier.h"

class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvel {

class ObservationBridge;
class PrivateModePreferences;
class ProviderConnectionEditor;
class ProviderConnectionStore;

// The Client page of Settings ("client-settings"): the header with "Add Connection", the message
// line, one row per connection (its key line with the eye button, model and test lines, "Edit"
// and a menu with "Disable" and "Delete Connection"), the default-target picker and the footnote.
// It decides nothing itself: ProviderSettingsPaneState does, and the view redraws from it after
// every change of the store (heard through its registrar, once per event-loop turn) and of its
// own state. A revealed key shows only while the window is active, in one selectable monospace
// label, and goes when the window turns inactive or the pane is hidden. "Edit" and "Add
// Connection" open the connection editor sheet. Main thread only; the store (and the preference
// given) must outlive the view.
class ProviderSettingsView final : public QWidget {
    Q_OBJECT

public:
    // What the editor sheet runs with.
    struct EditorEnvironment {
        // The Private Mode preference it follows; none: one that reads the shared gate.
        PrivateModePreferences* privateMode = nullptr;
        // Makes its own HTTP client; none: a new CurlProviderHTTPClient per sheet.
        ProviderConnectionEditorModel::ClientFactory makeClient;
        // Its executor; none: the store's registrar's, else the current one.
        Executor* mainExecutor = nullptr;
    };

    explicit ProviderSettingsView(ProviderConnectionStore& store, QWidget* parent = nullptr);
    ProviderSettingsView(ProviderConnectionStore& store, QWidget* parent, EditorEnvironment environment);
    ~ProviderSettingsView() override;

    ProviderSettingsPaneState& state() { return state_; }
    QComboBox* defaultTargetPicker() const { return picker_; }
    // The open editor sheet, if any.
    ProviderConnectionEditor* editorSheet() const { return editor_; }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void scheduleRefresh();
    void rebuildRows();
    QWidget* makeRow(const ProviderConnection& connection);
    QWidget* makeKeyLine(const ProviderConnection& connection, QWidget* parent);
    void refreshPicker();
    void openEditor();
    void closeEditor();

    ProviderSettingsPaneState state_;
    std::unique_ptr<ObservationBridge> bridge_;
    ChangeNotifier::Subscription changesSubscription_;
    QPushButton* addConnection_ = nullptr;
    QWidget* message_ = nullptr;
    QLabel* messageText_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QComboBox* picker_ = nullptr;
    EditorEnvironment environment_;
    std::unique_ptr<PrivateModePreferences> gatePrivateMode_;
    ProviderConnectionEditor* editor_ = nullptr;
    bool refreshScheduled_ = false;
};

}  // namespace korvel
