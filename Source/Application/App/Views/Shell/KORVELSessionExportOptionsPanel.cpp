/*
 * Runs the export questions as one blocking call: a dialog built on the stack, then a folder
 * chooser. The check boxes write their state into a local format controller, which in turn decides
 * whether the dialog may continue. The folder is asked for only after the formats are accepted,
 * because the chooser's message is made from them. A cancel at either step yields no request.
 */
#include "Views/Shell/KORVELSessionExportOptionsPanel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "Views/Shell/SessionExportFormatController.h"

namespace korvel {

std::optional<KORVELSessionExportRequest> KORVELSessionExportOptionsPanel::run() {
    // Every call starts afresh: all three formats ticked, the chooser at its own start folder.
    SessionExportFormatController controller;
    // Declared after the controller and so destroyed before it, which keeps the controller alive
    // for as long as the check boxes can call into it by reference. The dialog owns the widgets
    // made below.
    QDialog dialog(parent_);
    dialog.setObjectName("session-export-options");
    dialog.setWindowTitle(title);
    dialog.setWindowModality(Qt::ApplicationModal);
    auto* layout = new QGridLayout(&dialog);
    layout->setHorizontalSpacing(16);
    layout->setVerticalSpacing(8);

    auto* icon = new QLabel(&dialog);
    icon->setObjectName("session-export-icon");
    icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(48, 48));
    // The icon spans rows 0 to 2 of the left column beside heading, text and check boxes; the
    // buttons take row 3 across both columns.
    layout->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    auto* heading = new QLabel(title, &dialog);
    heading->setObjectName("session-export-message");
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading, 0, 1);
    auto* text = new QLabel(message, &dialog);
    text->setObjectName("session-export-informative");
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setMaximumWidth(360);
    layout->addWidget(text, 1, 1);

    // The accessory: one check box per format, stacked from the top left.
    auto* accessory = new QWidget(&dialog);
    accessory->setObjectName("session-export-formats");
    accessory->setFixedSize(360, 92);
    auto* stack = new QVBoxLayout(accessory);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    for (const SessionExportFormatController::Choice& choice : SessionExportFormatController::choices()) {
        auto* box = new QCheckBox(QString::fromStdString(choice.title), accessory);
        box->setObjectName(QString::fromStdString(choice.objectName));
        box->setAccessibleName(QString::fromStdString(choice.accessibleName));
        box->setChecked(controller.isChecked(choice.format));
        // Connected after the initial tick is set, so filling in the box does not report a change
        // back to the controller.
        QObject::connect(box, &QCheckBox::toggled, &dialog,
                         [&controller, format = choice.format](bool checked) { controller.setChecked(format, checked); });
        stack->addWidget(box, 0, Qt::AlignLeft | Qt::AlignTop);
    }
    layout->addWidget(accessory, 2, 1);

    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* proceed = buttons->addButton("Continue", QDialogButtonBox::AcceptRole);
    proceed->setObjectName("session-export-continue");
    proceed->setDefault(true);
    QPushButton* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    cancel->setObjectName("session-export-cancel");
    layout->addWidget(buttons, 3, 0, 1, 2);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    controller.changed = [&] { proceed->setEnabled(controller.canContinue()); };
    // The hook reports later changes only, so the button's first state is set by hand.
    proceed->setEnabled(controller.canContinue());

    // Escape, closing the window and "Cancel" all reject.
    const bool continued = dialogScript_ ? dialogScript_(dialog) : dialog.exec() == QDialog::Accepted;
    const std::set<KORVELSessionExportFormat> chosen = controller.selectedFormats();
    // The hook refers to a button that the dialog owns, so it is dropped once the answer has been
    // read.
    controller.changed = nullptr;
    // The disabled button stops a user from continuing without a format, but a dialog script can
    // return true with nothing ticked, so the empty set is tested too.
    if (!continued || chosen.empty()) return std::nullopt;

    FolderChooser::Request request;
    request.title = folderTitle;
    request.prompt = "Export";
    request.allowsCreation = true;
    request.nonNative = true;
    request.message = QString::fromStdString(SessionExportFormatController::folderMessage(chosen));
    const auto folder = folderChooser_.choose(request);
    if (!folder) return std::nullopt;
    return KORVELSessionExportRequest{*folder, chosen};
}

}  // namespace korvel
