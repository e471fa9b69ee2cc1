/*
 * Builds a row of an optional icon and a column with the title and an optional codename, then
 * styles both labels from the theme and typography that apply at the widget's place in the tree.
 * The constructor creates the labels and makes the first styling pass, and the change handler
 * repeats it after palette, font or parent changes. Icon size and spacing are settled at
 * construction, so a later pass alters only fonts and colours.
 */
#include "Views/Appearance/KORVELApplicationBrandMark.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"

namespace korvel {

namespace {
// The limit is inclusive: an icon size of 72 gives spacings of 18 and 4, while 71.5 gives 12 and
// 2. It also picks the title's weight.
bool isLarge(double iconSize) { return iconSize >= 72; }
}  // namespace

KORVELApplicationBrandMark::KORVELApplicationBrandMark(double iconSize, KORVELTextStyle textStyle, bool showsCodename,
                                                       bool showsIcon, QWidget* parent)
    : QWidget(parent), iconSize_(iconSize), textStyle_(textStyle) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(isLarge(iconSize) ? 18 : 12);
    if (showsIcon) {
        icon_ = new QLabel(this);
        const int side = static_cast<int>(iconSize);
        icon_->setPixmap(QIcon(":/korvel/brand/app.korvel.Tessary.svg").pixmap(side, side));
        icon_->setFixedSize(side, side);
        icon_->setAccessibleName("KORVEL application icon");
        row_->addWidget(icon_, 0, Qt::AlignVCenter);
    }
    column_ = new QVBoxLayout;
    column_->setSpacing(isLarge(iconSize) ? 4 : 2);
    title_ = new QLabel(productTitle, this);
    title_->setObjectName("korvel-official-product-title");
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    column_->addWidget(title_);
    if (showsCodename) {
        codename_ = new QLabel(QString("Codename ") + codename, this);
        codename_->setObjectName("korvel-product-codename");
        codename_->setTextFormat(Qt::PlainText);
        column_->addWidget(codename_);
    }
    row_->addLayout(column_, 1);
    // This must come last, since it writes to the labels created above.
    applyAppearance();
}

int KORVELApplicationBrandMark::rowSpacing() const { return row_->spacing(); }
int KORVELApplicationBrandMark::columnSpacing() const { return column_->spacing(); }

void KORVELApplicationBrandMark::applyAppearance() {
    // A nested call returns at once. The flag is cleared only on the last line, so an early return
    // added in between would block every later refresh.
    if (applying_) return;
    applying_ = true;
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(this);
    const double scale = scaleFactorOf(typography.size);

    QFont titleFont = typography.font(textStyle_, isLarge(iconSize_) ? KORVELFontWeight::ultraLight : KORVELFontWeight::medium,
                                      KORVELFontVariant::proportional);
    // Absolute spacing does not grow with the font, so the scale is multiplied in: a base size of
    // 22 at scale 1.5 gives 0.04 * 22 * 1.5 = 1.32.
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.04 * KORVELTypography::basePointSize(textStyle_) * scale);
    title_->setFont(titleFont);
    QPalette titlePalette = title_->palette();
    const QColor titleColour =
        theme.skin == KORVELInterfaceSkin::standard ? palette().color(QPalette::WindowText) : theme.accent;
    titlePalette.setColor(QPalette::WindowText, titleColour);
    title_->setPalette(titlePalette);

    if (codename_ != nullptr) {
        QFont codenameFont = typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional);
        codenameFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.08 * KORVELTypography::basePointSize(KORVELTextStyle::caption) * scale);
        codename_->setFont(codenameFont);
        QPalette secondary = codename_->palette();
        QColor quieter = palette().color(QPalette::WindowText);
        quieter.setAlphaF(0.62);
        secondary.setColor(QPalette::WindowText, quieter);
        codename_->setPalette(secondary);
    }
    applying_ = false;
}

void KORVELApplicationBrandMark::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A new parent can place the mark under another themed root, so it counts as an appearance
    // change too.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange || event->type() == QEvent::ParentChange) {
        applyAppearance();
    }
}

}  // namespace korvel
