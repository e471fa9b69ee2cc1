#pragma once

#include <QList>
#include <QUrl>

#include <filesystem>
#include <vector>

namespace korvel {

// The files among dropped or chosen URLs, as the attachment import takes them: only local file
// URLs, each path cleaned of "." and ".." components and doubled separators (links are kept as
// named, never resolved), and each cleaned path once, where it first occurs. Pure.
namespace SessionAttachmentURLPolicy {

QList<QUrl> canonicalFileURLs(const QList<QUrl>& urls);
// The same, as file system paths.
std::vector<std::filesystem::path> canonicalFilePaths(const QList<QUrl>& urls);

}  // namespace SessionAttachmentURLPolicy

}  // namespace korvel
