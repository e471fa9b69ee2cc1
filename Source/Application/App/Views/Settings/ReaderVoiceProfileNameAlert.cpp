/*
 * Asks for a profile name and ends in either a commit or a dismissal in the page model. The draft
 * lives in the model: typing writes it there, and `refresh` reads back the title, the button text
 * and whether a commit is allowed. Both buttons lead to the overridden `accept` and `reject`,
 * which share `finished_` so that the model hears one outcome.
 */
#include "Views/Settings/ReaderVoiceProfileNameAlert.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Application/Settings/ReaderPageModel.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

ReaderVoiceProfileNameAlert::ReaderVoiceProfileNameAlert(ReaderPageModel& model, QWidget* parent)
    : QDialog(parent),
      model_(model),
      title_(new StyledLabel(QString(), KORVELTextStyle::headline, KORVELFontWeight::semibold)),
      field_(new QLineEdit),
      cancel_(new QPushButton(tr("Cancel"))),
      primary_(new QPushButton) {
    setObjectName("reader-profile-name-alert");
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(380);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 16);
    stack->setSpacing(10);
    title_->setObjectName("reader-profile-name-title");
    stack->addWidget(title_);
    auto* message = new StyledLabel(tr(ReaderPageModel::nameAlertMessage), KORVELTextStyle::body);
    message->setObjectName("reader-profile-name-message");
    message->setWordWrap(true);
    stack->addWidget(message);
    field_->setObjectName("reader-profile-name-field");
    field_->setPlaceholderText(tr("Profile name"));
    field_->setAccessibleName(tr("Profile name"));
    stack->addWidget(field_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_->setObjectName("reader-profile-name-cancel");
    primary_->setObjectName("reader-profile-name-commit");
    // Without this, Return would press Cancel while Cancel has the focus; now it goes to the
    // default button.
    cancel_->setAutoDefault(false);
    primary_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(primary_);
    stack->addLayout(buttons);

    field_->setText(QString::fromStdString(model_.nameDraft()));
    // `textEdited` reports typing but not `setText`, so filling the field from the draft does not
    // write the draft back.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_.setNameDraft(text.toStdString());
        refresh();
    });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(primary_, &QPushButton::clicked, this, &QDialog::accept);
    refresh();
    setWindowTitle(title_->text());
}

void ReaderVoiceProfileNameAlert::refresh() {
    title_->setText(QString::fromStdString(model_.nameAlertTitle()));
    primary_->setText(QString::fromStdString(model_.nameAlertPrimaryTitle()));
    primary_->setEnabled(model_.canCommitName());
}

// The check also covers calls that bypass the disabled button. `finished_` is set before the
// commit, so a `reject` arriving during it cannot dismiss as well.
void ReaderVoiceProfileNameAlert::accept() {
    if (finished_ || !model_.canCommitName()) return;
    finished_ = true;
    model_.commitVoiceProfileEditor();
    QDialog::accept();
}

// Escape and closing the window arrive here too. Once an outcome is recorded, the dialog still
// closes but the model is not told again.
void ReaderVoiceProfileNameAlert::reject() {
    if (!finished_) {
        finished_ = true;
        model_.dismissNameAlert();
    }
    QDialog::reject();
}

}  // namespace korvel
