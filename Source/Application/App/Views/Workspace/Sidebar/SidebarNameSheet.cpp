/*
 * Builds a window-modal dialog for typing a name and hands the outcome to the sidebar model. The
 * draft lives in the model: each edit is written there first, and Save's enabled state is then
 * worked out from it. Accepting and rejecting both end in `done`, which either saves or dismisses
 * through the model before the dialog closes.
 */
#include "Views/Workspace/Sidebar/SidebarNameSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarModel.h"

namespace korvel {

SidebarNameSheet::SidebarNameSheet(WorkspaceSidebarModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    setObjectName(QStringLiteral("sidebar-name-sheet"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(340);
    const QString title = QString::fromStdString(WorkspaceSidebarModel::nameSheetTitle(model_.nameSheetPurpose()));
    setWindowTitle(title);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(14);
    title_ = new QLabel(title, this);
    title_->setObjectName(QStringLiteral("name-sheet-title"));
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::headline, std::nullopt, KORVELFontVariant::proportional));
    layout->addWidget(title_);

    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("name-sheet-field"));
    field_->setPlaceholderText(QStringLiteral("Notebook or folder name"));
    field_->setText(QString::fromStdString(model_.state.projectDraft));
    field_->selectAll();
    layout->addWidget(field_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("name-sheet-cancel"));
    // Push buttons in a dialog are auto-default, so a focused Cancel would take over Return;
    // without this, Save would lose it.
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    save_->setObjectName(QStringLiteral("name-sheet-save"));
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    const auto updateSave = [this] { save_->setEnabled(model_.canSaveNameSheet()); };
    // `textEdited` fires for the user's typing, not for `setText`, so filling the field from code
    // leaves the draft alone.
    connect(field_, &QLineEdit::textEdited, this, [this, updateSave](const QString& text) {
        model_.state.projectDraft = text.toStdString();
        updateSave();
    });
    // Sets the button for the initial draft, before any edit has fired.
    updateSave();
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] {
        if (model_.canSaveNameSheet()) accept();
    });
    field_->setFocus();
}

void SidebarNameSheet::done(int result) {
    // Lets the model hear of one outcome only, however often `done` is called; the flag is set
    // before the model call, so a nested call skips it too.
    if (!closed_) {
        closed_ = true;
        // Return in the field reaches here through the default button only while Save is enabled.
        if (result == QDialog::Accepted && model_.canSaveNameSheet()) {
            model_.saveNameSheet();
        } else {
            model_.dismissNameSheet();
        }
    }
    QDialog::done(result);
    emit finished_();
}

}  // namespace korvel
