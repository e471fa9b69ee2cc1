/*
 * Builds the companion launcher and the wordmark button, places both by the header's width and
 * passes the cursor's sector on to the launcher. A change of appearance and a resize both end in
 * layoutContents, which takes its sizes from WorkspaceSidebarHeaderMetrics and fits the wordmark's
 * font to the width left over. The constructor's order counts: the tracker is given the launcher,
 * and setAppearance touches both the launcher and the label, so it runs last.
 */
#include "Views/Workspace/Sidebar/WorkspaceSidebarBrandHeader.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Companion/CompanionPreferences.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"
#include "Views/Workspace/Sidebar/SidebarCursorTracker.h"

namespace korvel {

namespace {

const QString wordmarkText = QStringLiteral("KORVEL");

// The spacing is absolute, so it does not follow a later change of size and has to be set again
// after one: at 50 points it is 2, at 25 points it is 1.
QFont withTracking(QFont font) {
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.04 * font.pointSizeF());
    return font;
}

// A flat button whose whole box is the click target; the label inside draws the text.
class WordmarkButton final : public QAbstractButton {
public:
    explicit WordmarkButton(QWidget* parent) : QAbstractButton(parent) {}

protected:
    // Paints only the keyboard focus ring; without focus nothing is drawn and the label stands
    // alone.
    void paintEvent(QPaintEvent*) override {
        if (!hasFocus()) return;
        QPainter painter(this);
        QPen pen(palette().color(QPalette::Highlight));
        pen.setWidth(2);
        painter.setPen(pen);
        // The pen is 2 wide and centred on its path, so the outline moves in by 1 to keep its
        // outer half inside the widget.
        painter.drawRoundedRect(rect().adjusted(1, 1, -1, -1), 4, 4);
    }
};

}  // namespace

WorkspaceSidebarBrandHeader::WorkspaceSidebarBrandHeader(CompanionPreferences& preferences, std::function<void()> openDefaultCompanion,
                                                         std::function<void()> openInfoSettings, QWidget* parent)
    : QWidget(parent), preferences_(preferences), openInfoSettings_(std::move(openInfoSettings)) {
    setObjectName(QStringLiteral("workspace-sidebar-brand-header"));
    setFixedHeight(static_cast<int>(WorkspaceSidebarHeaderMetrics::height));
    theme_ = KORVELTheme::fallback();

    launcher_ = new DefaultCompanionLauncher(preferences_, std::move(openDefaultCompanion), CompanionAnimation::idle, 0, this);

    wordmark_ = new WordmarkButton(this);
    wordmark_->setObjectName(QStringLiteral("workspace-app-icon"));
    wordmark_->setToolTip(QStringLiteral("Open Settings"));
    wordmark_->setAccessibleName(QStringLiteral("KORVEL \u2014 Open Settings"));
    wordmark_->setCursor(Qt::PointingHandCursor);
    wordmark_->setFocusPolicy(Qt::StrongFocus);
    connect(wordmark_, &QAbstractButton::clicked, this, [this] {
        // The callback may be empty; the click then does nothing.
        if (openInfoSettings_) openInfoSettings_();
    });
    wordmarkLabel_ = new QLabel(wordmarkText, wordmark_);
    wordmarkLabel_->setObjectName(QStringLiteral("korvel-official-product-title"));
    wordmarkLabel_->setTextFormat(Qt::PlainText);
    // The label lies on top of the button, so it lets the mouse through to the button beneath.
    wordmarkLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);

    tracker_ = new SidebarCursorTracker(*launcher_, [this](std::optional<int> sector) { cursorMoved(sector); }, this);
    setAppearance(theme_, typography_);
}

void WorkspaceSidebarBrandHeader::cursorMoved(std::optional<int> sector) {
    // The companion looks around only as the live sprite, and not while motion is reduced.
    if (!preferences_.showsSidebarCompanion() || launcher_->reducesMotion()) sector = std::nullopt;
    // The tracker may report the same sector again; returning here saves a repaint for each such
    // report.
    if (launcher_->state().cursorDirection() == sector) return;
    launcher_->state().setCursorDirection(sector);
    launcher_->update();
}

void WorkspaceSidebarBrandHeader::setCompanionAnimation(CompanionAnimation animation) { launcher_->setAnimation(animation); }

CompanionAnimation WorkspaceSidebarBrandHeader::companionAnimation() const { return launcher_->animation(); }

std::optional<int> WorkspaceSidebarBrandHeader::cursorDirection() const { return launcher_->state().cursorDirection(); }

WorkspaceSidebarBrandHeader::~WorkspaceSidebarBrandHeader() = default;

QSize WorkspaceSidebarBrandHeader::sizeHint() const { return {300, static_cast<int>(WorkspaceSidebarHeaderMetrics::height)}; }

void WorkspaceSidebarBrandHeader::setAppearance(const KORVELTheme& theme, const KORVELTypography& typography) {
    theme_ = theme;
    typography_ = typography;
    QPalette labelPalette = wordmarkLabel_->palette();
    // Only the text colour of the label's palette changes; its other roles stay as they were.
    labelPalette.setColor(QPalette::WindowText, wordmarkColour(theme_, palette()));
    wordmarkLabel_->setPalette(labelPalette);
    // A new typography changes the wordmark's font and so its place, even at the same width.
    layoutContents();
}

WorkspaceSidebarHeaderMetrics WorkspaceSidebarBrandHeader::metrics() const {
    // At a width of 300 this passes 300 − 24 = 276, giving A = 110.4, G = 12.42 and M = 145.18.
    // Below 24 the value is negative, which forWidth counts as 0.
    return WorkspaceSidebarHeaderMetrics::forWidth(width() - 2 * WorkspaceSidebarHeaderMetrics::horizontalPadding);
}

double WorkspaceSidebarBrandHeader::wordmarkStartSize(const KORVELTypography& typography) {
    return typography.scaledPointSize(KORVELTextStyle::title2) * 2;
}

double WorkspaceSidebarBrandHeader::measuredWordmarkWidth(const QFont& font) {
    // The tracking is set on a copy first, so `font` measures the same with or without it.
    return QFontMetricsF(withTracking(font)).horizontalAdvance(wordmarkText);
}

QFont WorkspaceSidebarBrandHeader::wordmarkFont(double width, const KORVELTypography& typography) {
    const double start = wordmarkStartSize(typography);
    QFont font = typography.nativeFont(KORVELTextStyle::title2, KORVELFontVariant::proportional);
    font.setWeight(QFont::DemiBold);
    font.setPointSizeF(start);
    const double measured = measuredWordmarkWidth(font);
    // Measured once at S0 and scaled, since the letters and their tracking grow roughly in step
    // with the point size. The tracking goes on last because it depends on the final size.
    font.setPointSizeF(WorkspaceSidebarHeaderMetrics::fittedWordmarkPointSize(start, measured, width));
    return withTracking(font);
}

QColor WorkspaceSidebarBrandHeader::wordmarkColour(const KORVELTheme& theme, const QPalette& palette) {
    if (theme.skin == KORVELInterfaceSkin::techDark || theme.skin == KORVELInterfaceSkin::techLight) return theme.accent;
    // Names the active group, so the wordmark keeps its colour when the window is inactive.
    return palette.color(QPalette::Active, QPalette::WindowText);
}

void WorkspaceSidebarBrandHeader::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContents();
}

void WorkspaceSidebarBrandHeader::layoutContents() {
    const auto m = metrics();
    const double left = WorkspaceSidebarHeaderMetrics::horizontalPadding;
    const double centreY = height() / 2.0;
    const QFont font = wordmarkFont(m.wordmarkWidth, typography_);
    wordmarkLabel_->setFont(font);
    const QFontMetricsF fontMetrics(font);
    // The row centres on the middle of the capitals: the first baseline less half the cap height.
    const double labelTop = centreY - (fontMetrics.ascent() - fontMetrics.capHeight() / 2);
    // The launcher's square is the artwork and its margin on both sides: A + 8 points.
    launcher_->setArtworkSize(m.artworkSize);
    // Read after setArtworkSize, so the square is the one for this width.
    const QSize side = launcher_->sizeHint();
    launcher_->setGeometry(static_cast<int>(left), static_cast<int>(std::round(centreY - side.height() / 2.0)), side.width(), side.height());
    // At a width of 300 with 8 points of margin this is 12 + 110.4 + 8 + 12.42 = 142.82. Cut to
    // 142 and with the width 145.18 rounded up to 146, the button ends at 288, 12 short of the
    // edge.
    const double wordmarkLeft = left + m.artworkSize + 2 * DefaultCompanionLauncher::margin + m.gap;
    const double boxTop = std::max(WorkspaceSidebarHeaderMetrics::verticalPadding, 0.0);
    const double boxHeight = height() - 2 * WorkspaceSidebarHeaderMetrics::verticalPadding;
    wordmark_->setGeometry(static_cast<int>(wordmarkLeft), static_cast<int>(boxTop), static_cast<int>(std::ceil(m.wordmarkWidth)),
                           static_cast<int>(boxHeight));
    // Rounded up with 2 to spare, so that the last letter is not clipped.
    const QSize natural(static_cast<int>(std::ceil(fontMetrics.horizontalAdvance(wordmarkText))) + 2,
                        static_cast<int>(std::ceil(fontMetrics.height())));
    // The label is a child of the button, so the button's top is taken off its position in the
    // header.
    wordmarkLabel_->setGeometry(0, static_cast<int>(std::round(labelTop - boxTop)), natural.width(), natural.height());
}

}  // namespace korvel
