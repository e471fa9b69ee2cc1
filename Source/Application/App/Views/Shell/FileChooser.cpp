/*
 * Prepares one file dialog per request and hands its result to the completion, either at once from
 * a script or later from the dialog's finished signal. While a dialog is on screen, dialog_ points
 * to it and blocks further requests.
 */
#include "Views/Shell/FileChooser.h"

#include <QDir>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QPointer>
#include <QSet>

namespace korvel {

namespace {

bool matches(const QMimeType& type, const std::vector<std::string>& wanted) {
    for (const std::string& entry : wanted) {
        const QString name = QString::fromStdString(entry);
        if (name.endsWith(QLatin1String("/*"))) {
            if (type.name().startsWith(name.chopped(1))) return true;
        } else if (type.inherits(name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The QPointer is null if the parent has already deleted the dialog, and deleting null does
// nothing.
FileChooser::~FileChooser() { delete dialog_.data(); }

QStringList FileChooser::globPatterns(const std::vector<std::string>& mimeTypes) {
    // Types can share a pattern; the set keeps one of each.
    QSet<QString> patterns;
    const QMimeDatabase database;
    for (const QMimeType& type : database.allMimeTypes()) {
        if (!matches(type, mimeTypes)) continue;
        for (const QString& pattern : type.globPatterns()) patterns.insert(pattern);
    }
    QStringList sorted(patterns.begin(), patterns.end());
    sorted.sort();
    return sorted;
}

void FileChooser::choose(const Request& request, Completion completion) {
    // The dropped request's completion is not called.
    if (dialog_ != nullptr) return;
    auto* dialog = new QFileDialog(parent_, request.title);
    dialog->setObjectName("file-chooser");
    dialog->setFileMode(request.multipleFiles ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::DontUseNativeDialog, request.nonNative);
    dialog->setDirectory(QDir::homePath());
    const QStringList patterns = request.namePatterns.isEmpty() ? globPatterns(request.mimeTypes) : request.namePatterns;
    // Without patterns no filter is set, as an empty one would name no files.
    if (!patterns.isEmpty()) dialog->setNameFilter(QStringLiteral("Supported files (%1)").arg(patterns.join(QLatin1Char(' '))));
    // The scripted path never sets dialog_, so isOpen stays false while the script runs.
    if (script_) {
        const Outcome outcome = script_(*dialog);
        delete dialog;
        completion(outcome);
        return;
    }
    dialog_ = dialog;
    dialog->setWindowModality(Qt::WindowModal);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [this, dialog, completion = std::move(completion)](int result) {
        Outcome outcome;
        if (result == QDialog::Accepted) outcome.files = dialog->selectedUrls();
        // Cleared before the completion runs, so that it can open the next dialog.
        dialog_ = nullptr;
        // Deletion waits for the event loop because the dialog is still emitting its signal.
        dialog->deleteLater();
        completion(outcome);
    });
    dialog->open();
}

}  // namespace korvel
