#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvel {

class WorkspaceSidebarModel;

// The window-modal sheet that names a new Notebook or Folder or renames one: its title by the
// sidebar's purpose rule, a field bound to the draft, "Cancel" and "Save" (the default button,
// disabled while the name is blank). Save calls the model; "Cancel" and Escape call nothing;
// either way the sidebar's sheet state is reset. Main thread only.
class SidebarNameSheet final : public QDialog {
    Q_OBJECT

public:
    SidebarNameSheet(WorkspaceSidebarModel& model, QWidget* parent);

    QLabel* titleLabel() const { return title_; }
    QLineEdit* nameField() const { return field_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

    void done(int result) override;

signals:
    // After the sheet closed and the model was called (or not).
    void finished_();

private:
    WorkspaceSidebarModel& model_;
    QLabel* title_;
    QLineEdit* field_;
    QPushButton* save_;
    QPushButton* cancel_;
    bool closed_ = false;
};

}  // namespace korvel
