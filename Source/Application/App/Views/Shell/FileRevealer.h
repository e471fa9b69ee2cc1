#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QUrl>

#include <filesystem>
#include <functional>

namespace korvel {

// Shows a file in the file manager: asks the session's file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems) to open its folder with the file selected, and, when
// no file manager answers (no session bus, no such service, an error or no reply in time), opens
// the file's folder with the desktop's default handler instead. The call never blocks the event
// loop; `finished` reports how it ended. Main thread only.
class FileRevealer final : public QObject {
    Q_OBJECT

public:
    enum class Outcome { shownByFileManager, openedFolder, failed };
    Q_ENUM(Outcome)

    // Opens a folder URL; QDesktopServices::openUrl by default.
    using FolderOpener = std::function<bool(const QUrl&)>;

    static constexpr int replyTimeoutMilliseconds = 5000;

    explicit FileRevealer(QObject* parent = nullptr);
    FileRevealer(QDBusConnection bus, FolderOpener openFolder, QObject* parent = nullptr);

    void reveal(const std::filesystem::path& file);

signals:
    void finished(korvel::FileRevealer::Outcome outcome);

private:
    void openFolderOf(const std::filesystem::path& file);

    QDBusConnection bus_;
    FolderOpener openFolder_;
};

}  // namespace korvel
