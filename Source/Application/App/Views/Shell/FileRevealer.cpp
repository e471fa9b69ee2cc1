/*
 * Sends an asynchronous D-Bus request and falls back to opening the parent folder if it fails.
 * Both routes end in the finished signal, which is emitted after reveal has returned. The signal
 * does not name the file, and overlapping calls may finish in another order than they began.
 */
#include "Views/Shell/FileRevealer.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>

namespace korvel {

namespace {
QUrl fileURL(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }
}  // namespace

FileRevealer::FileRevealer(QObject* parent)
    : FileRevealer(QDBusConnection::sessionBus(), [](const QUrl& url) { return QDesktopServices::openUrl(url); }, parent) {}

FileRevealer::FileRevealer(QDBusConnection bus, FolderOpener openFolder, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), openFolder_(std::move(openFolder)) {}

void FileRevealer::reveal(const std::filesystem::path& file) {
    if (!bus_.isConnected()) {
        // Reported on the next turn, as a reply would be.
        QMetaObject::invokeMethod(this, [this, file] { openFolderOf(file); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{fileURL(file).toString(QUrl::FullyEncoded)} << QString();
    // Watcher and connection belong to this object, so nothing is reported once it is destroyed.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, replyTimeoutMilliseconds), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, file] {
        // The watcher is emitting here, so it is deleted later, not at once.
        watcher->deleteLater();
        if (watcher->isError()) {
            openFolderOf(file);
            return;
        }
        emit finished(Outcome::shownByFileManager);
    });
}

void FileRevealer::openFolderOf(const std::filesystem::path& file) {
    // An empty opener counts as a failure.
    const bool opened = openFolder_ && openFolder_(fileURL(file.parent_path()));
    emit finished(opened ? Outcome::openedFolder : Outcome::failed);
}

}  // namespace korvel
