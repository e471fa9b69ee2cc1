/*
 * Paints a skin's preview by hand, from a theme resolved once in the constructor, and reports
 * clicks without changing its own selection. The owner answers a click through the selection
 * setter, which updates the accessible description and repaints. Fonts are looked up again at each
 * size query and each paint, so they follow the typography around the card while the colours stay
 * those of the previewed skin. The size hints and the paint routine add up the same rows and gaps
 * and must be changed together.
 */
#include "Views/Appearance/KORVELSkinOptionCard.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Scales the opacity the colour already has instead of replacing it, so repeated calls multiply:
// 0.92 and then 0.62 gives about 0.57.
QColor times(QColor colour, double factor) {
    colour.setAlphaF(colour.alphaF() * factor);
    return colour;
}

// The length is passed along because a string view need not end in a null character.
QString qtText(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// Fixes the scheme by skin, so a card looks the same whichever scheme is in use.
KORVELColorScheme previewScheme(KORVELInterfaceSkin skin) {
    return skin == KORVELInterfaceSkin::techDark ? KORVELColorScheme::dark : KORVELColorScheme::light;
}

QPainterPath rounded(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// Draws `text` word-wrapped to the width of `area`, at most `lines` lines from its top; when the
// text goes on, the last line ends in an ellipsis instead of being cut off.
void drawLines(QPainter& painter, const QRectF& area, const QString& text, int lines) {
    const QFontMetricsF metrics(painter.font());
    QTextLayout layout(text, painter.font());
    layout.beginLayout();
    double y = area.top();
    for (int index = 0; index < lines; ++index) {
        QTextLine line = layout.createLine();
        // No valid line means the text is used up, so short or empty text draws fewer lines than
        // allowed.
        if (!line.isValid()) break;
        line.setLineWidth(area.width());
        const bool last = index == lines - 1;
        // The last permitted line takes all the text from its start, not just its own slice, so
        // that eliding can tell whether anything is left over. With two lines allowed and text
        // that needs three, the second shows as much as fits and an ellipsis; if the rest fits, it
        // is drawn unchanged.
        const QString shown = last ? metrics.elidedText(text.mid(line.textStart()).trimmed(), Qt::ElideRight, area.width())
                                   : text.mid(line.textStart(), line.textLength()).trimmed();
        // Drawing at a point places the baseline there, so the ascent is added to keep the line's
        // top at y.
        painter.drawText(QPointF(area.left(), y + metrics.ascent()), shown);
        y += metrics.lineSpacing();
    }
    layout.endLayout();
}

constexpr int padding = 12;
constexpr int cardMinimumHeight = 168;

}  // namespace

KORVELSkinOptionCard::KORVELSkinOptionCard(KORVELInterfaceSkin skin, bool isSelected, QWidget* parent)
    : QAbstractButton(parent), skin_(skin), isSelected_(isSelected), preview_(KORVELTheme::resolve(skin, previewScheme(skin))) {
    setObjectName(QString("skin-option-") + qtText(rawValueOf(skin)));
    setAccessibleName(qtText(titleOf(skin)) + " skin, " + modeLabel() + " appearance");
    setAccessibleDescription(accessibilityValue());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setCursor(Qt::PointingHandCursor);
    // The signal only reports the click; the check mark and outline wait for setSelected.
    connect(this, &QAbstractButton::clicked, this, &KORVELSkinOptionCard::selectRequested);
}

void KORVELSkinOptionCard::setSelected(bool selected) {
    // An unchanged value causes neither a repaint nor a new description.
    if (selected == isSelected_) return;
    isSelected_ = selected;
    setAccessibleDescription(accessibilityValue());
    update();
}

// Follows the card's own skin, not the active theme, so the text stays readable on the preview's
// surface.
QColor KORVELSkinOptionCard::textColour() const {
    switch (skin_) {
        case KORVELInterfaceSkin::standard: return KORVELTheme::standardPalette().color(QPalette::WindowText);
        case KORVELInterfaceSkin::techDark: return times(QColor(Qt::white), 0.92);
        case KORVELInterfaceSkin::techLight: return times(QColor(Qt::black), 0.88);
    }
    // Reached only by a value outside the enumeration.
    return QColor(Qt::black);
}

QString KORVELSkinOptionCard::modeLabel() const { return skin_ == KORVELInterfaceSkin::techDark ? "Dark" : "Light"; }

QString KORVELSkinOptionCard::descriptionText() const {
    switch (skin_) {
        case KORVELInterfaceSkin::standard: return "Native, balanced, and familiar.";
        case KORVELInterfaceSkin::techDark: return "Obsidian, metal, and molten accents from the KORVEL logo.";
        case KORVELInterfaceSkin::techLight: return "Warm ivory, peach, and crimson — the space era in daylight.";
    }
    return {};
}

std::string_view KORVELSkinOptionCard::iconSymbol() const {
    switch (skin_) {
        case KORVELInterfaceSkin::standard: return "macwindow";
        case KORVELInterfaceSkin::techDark: return "sparkles";
        case KORVELInterfaceSkin::techLight: return "camera.aperture";
    }
    return "macwindow";
}

QString KORVELSkinOptionCard::accessibilityValue() const { return isSelected_ ? "Selected" : "Not selected"; }

// Tall enough for every line at the current font size, and never below the minimum.
static int contentHeight(const KORVELTypography& typography) {
    const double title = QFontMetricsF(typography.font(KORVELTextStyle::headline, std::nullopt, KORVELFontVariant::proportional)).height();
    const double mode =
        QFontMetricsF(typography.font(KORVELTextStyle::caption2, KORVELFontWeight::bold, KORVELFontVariant::proportional)).height();
    const double description =
        2 * QFontMetricsF(typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional)).lineSpacing();
    return static_cast<int>(std::ceil(2 * padding + title + 9 + mode + 9 + 66 + 9 + description));
}

QSize KORVELSkinOptionCard::sizeHint() const {
    // The preferred and minimum sizes differ only in width; the height is the same, so a layout
    // that honours the minimum cannot squeeze out a row.
    return {220, std::max(cardMinimumHeight, contentHeight(KORVELThemedRoot::typographyFor(this)))};
}
QSize KORVELSkinOptionCard::minimumSizeHint() const {
    return {160, std::max(cardMinimumHeight, contentHeight(KORVELThemedRoot::typographyFor(this)))};
}

void KORVELSkinOptionCard::paintEvent(QPaintEvent*) {
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is centred on this rectangle's edge, so the inset of 1 leaves room for the outer
    // half of the 2 wide selection pen.
    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.fillPath(rounded(card, preview_.cornerRadius), preview_.surface);

    const double left = padding;
    double y = padding;
    const double width = rect().width() - 2 * padding;

    // Title row: the skin's icon at the headline's height, 8 points, the title; the check mark
    // sits at the trailing end when selected.
    const QFont titleFont = typography.font(KORVELTextStyle::headline, std::nullopt, KORVELFontVariant::proportional);
    const QFontMetricsF titleMetrics(titleFont);
    const int side = static_cast<int>(titleMetrics.height());
    painter.drawPixmap(QPointF(left, y), SymbolIcon::icon(iconSymbol(), preview_.accent).pixmap(side, side));
    const double titleLeft = left + side + 8;
    painter.setFont(titleFont);
    painter.setPen(textColour());
    // Room for the check mark is kept even when it is absent, so selecting a card never shifts or
    // clips its title. At a card width of 220 and an icon side of 16, the title runs from 36 to
    // 188 and the mark starts at 192.
    painter.drawText(QRectF(titleLeft, y, left + width - side - 4 - titleLeft, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     qtText(titleOf(skin_)));
    if (isSelected_) {
        painter.drawPixmap(QPointF(left + width - side, y), SymbolIcon::icon("checkmark.circle.fill", preview_.accent).pixmap(side, side));
    }
    y += titleMetrics.height() + 9;

    const QFont modeFont = typography.font(KORVELTextStyle::caption2, KORVELFontWeight::bold, KORVELFontVariant::proportional);
    painter.setFont(modeFont);
    painter.setPen(preview_.accent);
    painter.drawText(QRectF(left, y, width, QFontMetricsF(modeFont).height()), Qt::AlignLeft | Qt::AlignVCenter, modeLabel());
    y += QFontMetricsF(modeFont).height() + 9;

    // The miniature window: sidebar strip, accent bar and two message bars.
    const QRectF window(left, y, width, 66);
    const QPainterPath windowShape = rounded(window, preview_.cornerRadius / 2);
    painter.save();
    // Clips the square fills to the rounded window. The clip is lifted by the restore before the
    // border is stroked, as it would otherwise cut off the border's outer half.
    painter.setClipPath(windowShape);
    painter.fillRect(QRectF(window.left(), window.top(), 34, window.height()), preview_.sidebar);
    const QRectF canvas(window.left() + 34, window.top(), window.width() - 34, window.height());
    painter.fillRect(canvas, preview_.canvas);
    const QRectF inner = canvas.adjusted(9, 9, -9, -9);
    painter.fillPath(rounded(QRectF(inner.left(), inner.top(), 42, 4), 2), times(preview_.accent, 0.72));
    painter.fillPath(rounded(QRectF(inner.left(), inner.top() + 10, inner.width(), 17), 3), preview_.userMessageSurface);
    // The lowest bar ends 9 + 33 + 22 = 64 below the window's top, just within its height of 66.
    const QPainterPath assistant = rounded(QRectF(inner.left(), inner.top() + 33, inner.width(), 22), 3);
    painter.fillPath(assistant, preview_.assistantMessageSurface);
    painter.strokePath(assistant, QPen(preview_.border, 1));
    painter.restore();
    painter.strokePath(windowShape, QPen(preview_.border, 1));
    y += 66 + 9;

    const QFont descriptionFont = typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional);
    painter.setFont(descriptionFont);
    painter.setPen(times(textColour(), 0.62));
    drawLines(painter, QRectF(left, y, width, 2 * QFontMetricsF(descriptionFont).lineSpacing()), descriptionText(), 2);

    // Drawn last so that nothing painted above covers the outline.
    painter.strokePath(rounded(card, preview_.cornerRadius),
                       isSelected_ ? QPen(preview_.selection, 2) : QPen(preview_.border, 1));
}

}  // namespace korvel
