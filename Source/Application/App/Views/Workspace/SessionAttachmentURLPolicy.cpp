/*
 * Reduces a URL list to distinct local files; the path form is built from the URL form, so both
 * give the same files in the same order.
 */
#include "Views/Workspace/SessionAttachmentURLPolicy.h"

#include <QDir>
#include <QFile>
#include <QSet>

namespace korvel::SessionAttachmentURLPolicy {

QList<QUrl> canonicalFileURLs(const QList<QUrl>& urls) {
    QList<QUrl> files;
    QSet<QString> seen;
    for (const QUrl& url : urls) {
        if (!url.isValid() || !url.isLocalFile()) continue;
        const QString local = url.toLocalFile();
        if (local.isEmpty()) continue;
        const QString path = QDir::cleanPath(local);
        // Compared after cleaning, so /a/./b.txt and /a//b.txt count as one file.
        if (seen.contains(path)) continue;
        seen.insert(path);
        files.push_back(QUrl::fromLocalFile(path));
    }
    return files;
}

std::vector<std::filesystem::path> canonicalFilePaths(const QList<QUrl>& urls) {
    std::vector<std::filesystem::path> paths;
    for (const QUrl& url : canonicalFileURLs(urls)) {
        // Uses Qt's own file name encoding for the bytes of the path.
        const QByteArray encoded = QFile::encodeName(url.toLocalFile());
        paths.emplace_back(std::string(encoded.constData(), static_cast<std::size_t>(encoded.size())));
    }
    return paths;
}

}  // namespace korvel::SessionAttachmentURLPolicy
