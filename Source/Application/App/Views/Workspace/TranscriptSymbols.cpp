/*
 * Makes symbol icons and label pixmaps on first use and hands out the stored ones afterwards. The
 * label overload of assign draws on icon, so a symbol shown at two sizes shares one icon. Both
 * caches last as long as the process and drop nothing.
 */
#include "Views/Workspace/TranscriptSymbols.h"

#include <QAbstractButton>
#include <QHash>
#include <QLabel>
#include <QPixmap>

#include "Views/Shell/SymbolIcon.h"

namespace korvel::TranscriptSymbols {

namespace {

QString nameOf(std::string_view symbol) { return QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())); }

// An invalid tint leaves its part empty, which keeps the untinted icon apart from any tinted one.
// Alpha is part of the key.
QString keyOf(std::string_view symbol, const QColor& tint) {
    return nameOf(symbol) + QLatin1Char('|') + (tint.isValid() ? tint.name(QColor::HexArgb) : QString());
}

}  // namespace

QIcon icon(std::string_view symbol, const QColor& tint) {
    static QHash<QString, QIcon> made;
    const QString key = keyOf(symbol, tint);
    const auto found = made.constFind(key);
    if (found != made.constEnd()) return *found;
    QIcon value = SymbolIcon::icon(symbol, tint);
    made.insert(key, value);
    return value;
}

void assign(QAbstractButton& button, std::string_view symbol, const QColor& tint) {
    button.setIcon(icon(symbol, tint));
    button.setProperty(SymbolIcon::symbolProperty, nameOf(symbol));
}

void assign(QLabel& label, std::string_view symbol, int pixelSize, const QColor& tint) {
    static QHash<QString, QPixmap> made;
    // The size joins the key because a pixmap is fixed in size: an untinted "text.bubble" at 40
    // becomes "text.bubble||40".
    const QString key = keyOf(symbol, tint) + QLatin1Char('|') + QString::number(pixelSize);
    auto found = made.find(key);
    if (found == made.end()) found = made.insert(key, icon(symbol, tint).pixmap(pixelSize, pixelSize));
    label.setPixmap(*found);
    label.setProperty(SymbolIcon::symbolProperty, nameOf(symbol));
}

}  // namespace korvel::TranscriptSymbols
