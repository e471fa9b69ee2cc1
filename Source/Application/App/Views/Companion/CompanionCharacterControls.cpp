/*
 * Builds the sprite, its pointer handle and the two button columns once; after that only values,
 * visibility and positions change. Values flow from the view model through refresh, which ends in
 * place, the method that sets the geometry of the column and its parts by hand. Clicks, drags and
 * look directions flow back to the view model through callbacks. The handle lies over the sprite
 * and takes the pointer, while the keyboard focus belongs to the outer widget, which draws its
 * ring onto the handle.
 */
#include "Views/Companion/CompanionCharacterControls.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <cmath>

#include "Application/Companion/CompanionDesktopViewModel.h"
#include "Views/Companion/CompanionPetDragView.h"
#include "Views/Companion/CompanionVoiceChatControls.h"
#include "Views/Companion/CompanionWindowButtons.h"
#include "Views/Companion/OskaSpriteView.h"
#include "Views/Providers/PrivateModeButton.h"
#include "Views/Shell/QtText.h"

namespace korvel {

namespace {

constexpr int privateModeClearance = 8;
constexpr int windowButtonClearance = 60;
constexpr int sessionWindowClearance = 112;

// Rounds to the nearest whole point, halves away from zero: 100.4 gives 100 and 100.5 gives 101.
// sizeHint and place both use it, so the hinted size and the column's size agree.
int points(double value) { return static_cast<int>(std::lround(value)); }

// The layout belongs to the column. Its margins are zero because place adds columnInset itself;
// margins here would push the buttons further from the corner.
QVBoxLayout* buttonColumn(QWidget& column) {
    auto* layout = new QVBoxLayout(&column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(CompanionCharacterControls::columnSpacing);
    return layout;
}

}  // namespace

CompanionCharacterControls::CompanionCharacterControls(CompanionDesktopViewModel& view, const CompanionCharacterResources& resources,
                                                       QWidget* parent)
    : QWidget(parent), view_(view) {
    Executor& clock = *resources.clock;
    setObjectName(QString::fromLatin1(identifier));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    column_ = new QWidget(this);
    column_->setObjectName(QStringLiteral("companion-character-column"));
    sprite_ = new OskaSpriteView(clock, resources.motionCache, resources.atlases, resources.mouthFrames, column_);
    handle_ = new CompanionPetDragView(clock, column_);
    // The focus ring is drawn over the handle, which covers the sprite.
    handle_->installEventFilter(this);

    left_ = new QWidget(column_);
    left_->setObjectName(QStringLiteral("companion-left-buttons"));
    QVBoxLayout* leftLayout = buttonColumn(*left_);
    exit_ = new CompanionExitApplicationButton(clock, [this] { view_.exitApplication(); }, left_);
    settingsWindow_ = new CompanionSettingsWindowButton(clock, windowButtonClearance, [this] { view_.toggleSettingsWindow(); }, left_);
    sessionWindow_ = new CompanionSessionWindowButton(clock, std::nullopt, CompanionHoverLabelEdge::leading, sessionWindowClearance,
                                                      [this] { view_.openSessionWindow(); }, left_);
    // The casts give the list a single element type; three different button pointers would not
    // form one.
    for (QWidget* button : {static_cast<QWidget*>(exit_), static_cast<QWidget*>(settingsWindow_), static_cast<QWidget*>(sessionWindow_)}) {
        leftLayout->addWidget(button, 0, Qt::AlignHCenter);
    }

    right_ = new QWidget(column_);
    right_->setObjectName(QStringLiteral("companion-right-buttons"));
    QVBoxLayout* rightLayout = buttonColumn(*right_);
    privateMode_ = new PrivateModeButton(view_.model(), true, privateModeClearance, CompanionHoverLabelEdge::trailing, right_);
    rightLayout->addWidget(privateMode_, 0, Qt::AlignHCenter);
    voiceChat_ = new CompanionVoiceChatButton(clock, false, windowButtonClearance, [this] { view_.startVoiceChat(); }, right_);
    rightLayout->addWidget(voiceChat_, 0, Qt::AlignHCenter);

    // Keyboard order: the character, the left column from the top, then the right one.
    setTabOrder(this, exit_);
    setTabOrder(exit_, settingsWindow_);
    setTabOrder(settingsWindow_, sessionWindow_);
    setTabOrder(sessionWindow_, privateMode_);
    setTabOrder(privateMode_, voiceChat_);
    // Comes last because refresh touches the sprite, the handle, both columns and their buttons.
    refresh();
}

void CompanionCharacterControls::refresh() {
    const CompanionSpritePresentation inputs = view_.sprite(view_.presentation());
    // hasInputs_ lets the first inputs through even when they equal the ones the sprite was
    // created with. Later, equal inputs are held back, so a refresh for another reason leaves the
    // motion alone.
    if (!hasInputs_ || !(inputs == sprite_->inputs())) {
        hasInputs_ = true;
        sprite_->setInputs(inputs, view_.reduceMotion);
    }
    const QString name = qt(view_.name());
    sprite_->setAccessibleName(name);
    CompanionPetDragHandle handle;
    handle.name = name;
    handle.lookSectorCount = view_.lookSectorCount();
    handle.onClick = [this] { view_.click(); };
    handle.onDoubleClick = [this] { view_.doubleClick(); };
    handle.onDragCompleted = [this](double distance) { view_.dragCompleted(distance); };
    handle.onLookDirectionChanged = [this](std::optional<int> sector) { view_.lookDirectionChanged(sector); };
    // The callbacks read view_ when they run, so they do not go stale and need no new handle. Only
    // the name and the sector count are copied values, and a change in either applies the whole
    // handle again.
    if (handle_->companionName() != name || handle_->lookSectorCount() != handle.lookSectorCount) handle_->apply(handle);

    left_->setVisible(view_.showsLeftColumn());
    const std::optional<std::string> attention = view_.compactAttention();
    sessionWindow_->setAttention(attention ? std::optional<QString>(qt(*attention)) : std::nullopt);
    // While the button is left out its values are not kept up to date; setIncludesVoiceChat
    // refreshes when it comes back.
    if (includesVoiceChat_) {
        voiceChat_->setEnabled(!view_.voiceChatStartIssue().has_value());
        const QString hint = qt(view_.voiceChatAccessibilityHint());
        voiceChat_->setAccessibleDescription(hint);
        voiceChat_->setWhatsThis(hint);
    }
    // Tells a surrounding layout that the metrics may have changed. place is still called
    // directly, since no resize event arrives when the outer size stays the same.
    updateGeometry();
    place();
}

// The flag is set before refresh, which reads it. Hiding the button also shrinks the right
// column's size hint, so the place call inside refresh moves Private Mode down into the corner.
void CompanionCharacterControls::setIncludesVoiceChat(bool includes) {
    if (includes == includesVoiceChat_) return;
    includesVoiceChat_ = includes;
    voiceChat_->setVisible(includes);
    refresh();
}

void CompanionCharacterControls::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter on the numeric pad carries KeypadModifier, so it counts as a plain press. With
            // Ctrl, Alt or Shift the key goes on to the base class, which leaves it to the parent.
            if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
                view_.click();
                event->accept();
                return;
            }
            break;
        default: break;
    }
    QWidget::keyPressEvent(event);
}

void CompanionCharacterControls::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    const Qt::FocusReason reason = event->reason();
    // Focus gained by a mouse click shows no ring. The handle is repainted rather than this widget
    // because the ring is painted there.
    showsFocusRing_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    handle_->update();
}

void CompanionCharacterControls::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    showsFocusRing_ = false;
    handle_->update();
}

// The filter sees the paint event before the handle does, so the ring is drawn first. Returning
// the base class's result, not true, lets the handle's own painting follow.
bool CompanionCharacterControls::eventFilter(QObject* watched, QEvent* event) {
    const bool handled = QWidget::eventFilter(watched, event);
    if (watched == handle_ && event->type() == QEvent::Paint && hasFocus() && showsFocusRing_) {
        QPainter painter(handle_);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        // The 2-point pen is centred on its path, so the inset of 1 keeps the stroke inside: on a
        // handle 100 wide the left edge runs from 0 to 2 and the right one from 98 to 100.
        painter.drawRoundedRect(QRectF(handle_->rect()).adjusted(1, 1, -1, -1), 12, 12);
    }
    return handled;
}

QSize CompanionCharacterControls::sizeHint() const {
    const CompanionDesktopViewModel::Metrics metrics = view_.metrics();
    return QSize(points(metrics.columnWidth), points(metrics.height));
}

// The same as the hint, so a layout that respects minimum sizes does not squeeze the column.
QSize CompanionCharacterControls::minimumSizeHint() const { return sizeHint(); }

void CompanionCharacterControls::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

// Centres the column, then places its parts in the column's own coordinates. With a width of 400
// and a column of 300 it starts at 50; with a width of 260 it starts at -20 and is cut by 20 on
// both sides.
void CompanionCharacterControls::place() {
    const CompanionDesktopViewModel::Metrics metrics = view_.metrics();
    const QSize columnSize(points(metrics.columnWidth), points(metrics.height));
    column_->setGeometry(QRect(QPoint((width() - columnSize.width()) / 2, 0), columnSize));
    const QSize spriteSize = sprite_->sizeHint();
    const QRect spriteFrame(QPoint((columnSize.width() - spriteSize.width()) / 2, (columnSize.height() - spriteSize.height()) / 2),
                            spriteSize);
    sprite_->setGeometry(spriteFrame);
    handle_->setGeometry(spriteFrame);
    // The stacking order matters: the handle goes above the sprite to get the pointer, then both
    // button columns go above the handle, or it would take their clicks wherever they overlap.
    handle_->raise();
    const QSize leftSize = left_->sizeHint();
    // Anchored at the bottom, so a shorter column moves down: in a column 200 high, buttons 100
    // high start at 200 - 8 - 100 = 92.
    left_->setGeometry(QRect(QPoint(columnInset, columnSize.height() - columnInset - leftSize.height()), leftSize));
    const QSize rightSize = right_->sizeHint();
    right_->setGeometry(
        QRect(QPoint(columnSize.width() - columnInset - rightSize.width(), columnSize.height() - columnInset - rightSize.height()), rightSize));
    left_->raise();
    right_->raise();
}

}  // namespace korvel
