/*
 * Builds three round companion buttons on CompanionCircularButton, which receives each button's
 * action, hover edge and clearance. The Settings and Exit buttons describe themselves once, in
 * their constructors. The session button can change later: its attention text feeds both the
 * description made in present() and the badge drawn in paintOverlay(), so the two follow one
 * value.
 */
#include "Views/Companion/CompanionWindowButtons.h"

#include <QPainter>

#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

constexpr int badgeGlyph = 13;
constexpr QColor badgeOrange{255, 149, 0};

}  // namespace

// ---- Session window ----

CompanionSessionWindowButton::CompanionSessionWindowButton(Executor& executor, std::optional<QString> attention,
                                                           CompanionHoverLabelEdge hoverEdge, int hoverTopClearance,
                                                           std::function<void()> action, QWidget* parent)
    : CompanionCircularButton(executor, std::move(action), hoverEdge, hoverTopClearance, parent), attention_(std::move(attention)) {
    setFadesWhenDisabled(false);
    present();
}

void CompanionSessionWindowButton::setAttention(std::optional<QString> attention) {
    // An equal text returns early, so repeated status updates don't describe the button again.
    if (attention_ == attention) return;
    attention_ = std::move(attention);
    present();
}

void CompanionSessionWindowButton::present() {
    const QString hint = attention_ ? QStringLiteral("Show or hide Sessions to review the status")
                                    : QStringLiteral("Show or hide KORVEL\u2019s Session window");
    describe({"macwindow", 21, true}, {QStringLiteral("Sessions"), QStringLiteral("Sessions"), attention_.value_or(QString()),
                                       QStringLiteral("companion-show-session-window"), hint});
    // The icon is made on the first attention text and kept after the text is cleared. Whether the
    // badge shows therefore hangs on attention_, not on badge_.
    if (attention_ && badge_.isNull()) badge_ = SymbolIcon::icon("exclamationmark.circle.fill", badgeOrange);
}

void CompanionSessionWindowButton::paintOverlay(QPainter& painter) {
    if (!attention_) return;
    // The white disc is 13 + 3 = 16 points across and touches the top and right edges: on a button
    // 44 wide it starts at x = 28.
    const QRectF badge(width() - badgeGlyph - 3.0, 0, badgeGlyph + 3.0, badgeGlyph + 3.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(badge);
    // The inset leaves 13 points starting on a half point, here x = 29.5, which toAlignedRect()
    // widens outward to 14 whole ones, 29 to 43.
    badge_.paint(&painter, badge.adjusted(1.5, 1.5, -1.5, -1.5).toAlignedRect(), Qt::AlignCenter);
}

// ---- Settings window ----

CompanionSettingsWindowButton::CompanionSettingsWindowButton(Executor& executor, int hoverTopClearance, std::function<void()> action,
                                                             QWidget* parent)
    : CompanionCircularButton(executor, std::move(action), CompanionHoverLabelEdge::leading, hoverTopClearance, parent) {
    setFadesWhenDisabled(false);
    describe({"gearshape", 22, true}, {QStringLiteral("Settings"), QStringLiteral("Settings"), QString(),
                                       QStringLiteral("companion-toggle-settings-window"),
                                       QStringLiteral("Show or hide KORVEL\u2019s Settings window")});
}

// ---- Exit ----

CompanionExitApplicationButton::CompanionExitApplicationButton(Executor& executor, std::function<void()> action, QWidget* parent)
    : CompanionCircularButton(executor, std::move(action), CompanionHoverLabelEdge::leading, 8, parent) {
    setFadesWhenDisabled(false);
    describe({"power", 22, true}, {QStringLiteral("Exit KORVEL"), QStringLiteral("Exit KORVEL"), QString(),
                                   QStringLiteral("companion-exit-korvel"), QStringLiteral("Quit KORVEL")});
}

}  // namespace korvel
