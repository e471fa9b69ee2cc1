/*
 * Runs a modal folder dialog set up from the request and returns the accepted path. A message has
 * to be inserted into the dialog's own widget layout, so it forces Qt's dialog and shifts the
 * existing rows down.
 */
#include "Views/Shell/FolderChooser.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

#include <vector>

namespace korvel {

namespace {

// Puts `label` in a row of its own above everything the dialog's own grid holds.
void placeAbove(QFileDialog& dialog, QLabel* label) {
    // Qt's dialog normally has a grid; with another layout the label is added by that layout's own
    // rule, and with none it is not placed.
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (grid == nullptr) {
        if (dialog.layout() != nullptr) dialog.layout()->addWidget(label);
        return;
    }
    struct Placed {
        QLayoutItem* item;
        int row, column, rowSpan, columnSpan;
    };
    std::vector<Placed> placed;
    // Walks backwards because takeAt shifts the indices of later items. The position is read
    // first, as a taken item no longer has one.
    for (int index = grid->count() - 1; index >= 0; --index) {
        Placed each{nullptr, 0, 0, 1, 1};
        grid->getItemPosition(index, &each.row, &each.column, &each.rowSpan, &each.columnSpan);
        each.item = grid->takeAt(index);
        placed.push_back(each);
    }
    // The grid keeps its column count after its items are taken, so the label can span the full
    // width.
    const int columns = grid->columnCount();
    // An item from row 0 goes to row 1, leaving row 0 to the label.
    for (const Placed& each : placed) grid->addItem(each.item, each.row + 1, each.column, each.rowSpan, each.columnSpan);
    grid->addWidget(label, 0, 0, 1, columns);
}

}  // namespace

std::optional<std::filesystem::path> FolderChooser::choose(const Request& request) {
    QFileDialog dialog(parent_, request.title);
    dialog.setObjectName("folder-chooser");
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ReadOnly, !request.allowsCreation);
    // A desktop dialog has no Qt layout to hold the message.
    dialog.setOption(QFileDialog::DontUseNativeDialog, request.nonNative || !request.message.isEmpty());
    if (!request.prompt.isEmpty()) dialog.setLabelText(QFileDialog::Accept, request.prompt);
    dialog.setDirectory(request.startFolder.empty() ? QDir::homePath() : QString::fromStdString(request.startFolder.string()));
    if (!request.message.isEmpty()) {
        auto* message = new QLabel(request.message, &dialog);
        message->setObjectName("folder-chooser-message");
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        placeAbove(dialog, message);
    }
    // The script sees the fully prepared dialog, message included, and replaces exec.
    if (script_) return script_(dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

}  // namespace korvel
