#pragma once

#include <QDialog>

#include <functional>
#include <memory>

#include "Application/Maintenance/ClientArchiveDialogState.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace korvel {

class ObservationBridge;

// The window-modal sheet of a Client-connections backup or restore over a ClientArchiveDialogState:
// the title, for a backup the two check boxes and the note on API keys, the password fields
// with their hint and mismatch line when the state needs them, the failure line, and "Cancel"
// (Escape) and "Back Up" or "Restore" (the default button). While the operation runs the form
// and "Cancel" are disabled and neither Escape nor the window's close button closes the sheet.
// The password fields are secure line edits; they are cleared at submission and when the sheet
// closes. Main thread only.
class KORVELClientConnectionsArchiveDialog final : public QDialog {
    Q_OBJECT

public:
    // `closed` runs once, after the sheet closed in any way (the page clears its prompt there).
    KORVELClientConnectionsArchiveDialog(Executor& mainExecutor, KORVELClientArchivePrompt prompt, ClientArchiveDialogState::Submit submit,
                                         std::function<void()> closed, QWidget* parent);
    ~KORVELClientConnectionsArchiveDialog() override;

    ClientArchiveDialogState& state() { return *state_; }

    QLabel* titleLabel() const { return title_; }
    QCheckBox* includeKeysBox() const { return includeKeys_; }
    QCheckBox* encryptBox() const { return encrypt_; }
    QLineEdit* passwordField() const { return password_; }
    QLineEdit* confirmationField() const { return confirmation_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* continueButton() const { return continue_; }

    void reject() override;
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

    std::unique_ptr<ClientArchiveDialogState> state_;
    std::function<void()> closed_;
    ObservationBridge* bridge_ = nullptr;
    QLabel* title_;
    QWidget* form_;
    QCheckBox* includeKeys_ = nullptr;
    QCheckBox* encrypt_ = nullptr;
    QLabel* keysNote_ = nullptr;
    QWidget* passwordSection_;
    QLineEdit* password_;
    QLineEdit* confirmation_;
    QLabel* hint_;
    QLabel* mismatch_;
    QWidget* issue_;
    QLabel* issueText_;
    QProgressBar* progress_;
    QPushButton* cancel_;
    QPushButton* continue_;
    bool hasClosed_ = false;
};

}  // namespace korvel
