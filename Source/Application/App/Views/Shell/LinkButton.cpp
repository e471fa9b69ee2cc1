/*
 * Builds a flat button that looks like a link by combining a themed font, the palette's link
 * colour and a small style sheet.
 */
#include "Views/Shell/LinkButton.h"

#include <QPushButton>

#include "Views/Appearance/KORVELThemedRoot.h"

namespace korvel {

QPushButton* makeLinkButton(const QString& title, const QString& address, KORVELTextStyle style, QWidget* parent) {
    auto* button = new QPushButton(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")), parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(address);
    button->setFont(KORVELThemedRoot::typographyFor(parent).font(style, std::nullopt, KORVELFontVariant::proportional));
    // The style sheet below sets no colour, so the text colour comes from this palette entry.
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
    button->setPalette(palette);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; text-decoration: underline; }"));
    return button;
}

}  // namespace korvel
