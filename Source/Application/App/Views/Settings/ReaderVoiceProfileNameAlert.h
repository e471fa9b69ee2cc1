#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvel {

class ReaderPageModel;

// The prompt for a profile name ("reader-profile-name-alert"), window-modal: the title, the
// message, a field ("Profile name") on the page's name draft, "Cancel" and the primary button
// ("Save" or "Rename"), disabled while the draft is only white space. The primary button commits
// through the page model; every other way out dismisses. Main thread only.
class ReaderVoiceProfileNameAlert final : public QDialog {
    Q_OBJECT

public:
    ReaderVoiceProfileNameAlert(ReaderPageModel& model, QWidget* parent);

    QLineEdit* field() const { return field_; }
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* titleLabel() const { return title_; }

    void accept() override;
    void reject() override;

private:
    void refresh();

    ReaderPageModel& model_;
    QLabel* title_;
    QLineEdit* field_;
    QPushButton* cancel_;
    QPushButton* primary_;
    bool finished_ = false;
};

}  // namespace korvel
