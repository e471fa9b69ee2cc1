#include "Views/Shell/FolderChooser.h"

#include <QDir>
#include <QFileDialog>

namespace korvel {

std::optional<std::filesystem::path> FolderChooser::choose(const Request& request) {
    QFileDialog dialog(parent_, request.title);
    dialog.setObjectName("folder-chooser");
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ReadOnly, !request.allowsCreation);
    dialog.setOption(QFileDialog::DontUseNativeDialog, request.nonNative);
    if (!request.prompt.isEmpty()) dialog.setLabelText(QFileDialog::Accept, request.prompt);
    dialog.setDirectory(request.startFolder.empty() ? QDir::homePath() : QString::fromStdString(request.startFolder.string()));
    if (script_) return script_(dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

}  // namespace korvel
