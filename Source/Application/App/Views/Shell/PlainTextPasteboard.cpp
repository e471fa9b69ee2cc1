/*
 * Puts text on the system clipboard as a QString and compares what it reads back, so the result
 * reflects the clipboard's actual content.
 */
#include "Views/Shell/PlainTextPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace korvel::PlainTextPasteboard {

bool write(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    const QString value = QString::fromStdString(text);
    clipboard->clear();
    clipboard->setText(value);
    return clipboard->text() == value;
}

}  // namespace korvel::PlainTextPasteboard
