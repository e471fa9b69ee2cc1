/*
 * Keeps a push button in step with the send state computed from the view model. A change notice
 * runs refresh, which computes the state and hands it to show; show updates the button's
 * properties and calls applyColours when something that affects colour or icon differs. A click
 * runs perform, which acts on the stored state_, so the action matches what the button displays.
 * The circular style shares all of this and differs in its sizes, its empty text and its own
 * painting.
 */
#include "Views/Workspace/SendControlButton.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>

#include <algorithm>

#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

SendControlButton::SendControlButton(SessionWorkspaceViewModel& view, QWidget* parent, Style style)
    : QPushButton(parent), view_(view), style_(style) {
    if (style_ == Style::circularIcon) setIconSize(QSize(circularIconSide, circularIconSide));
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QPushButton::clicked, this, [this] { perform(); });
    // The observer can run at any change from here on; the refresh() below supplies the first
    // state without waiting for one.
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

void SendControlButton::refresh() { show(sendControlState(sendControlInputs(view_))); }

void SendControlButton::show(const SendControlState& state) {
    // shown_ marks that a state has been applied. Without it, a first state equal to the
    // default-constructed state_ would be skipped and the button left without name, text and icon.
    if (shown_ && state == state_) return;
    const bool coloursChanged = !shown_ || state.symbol != state_.symbol || state.destructive != state_.destructive ||
                                state.accentTint != state_.accentTint || state.enabled != state_.enabled;
    shown_ = true;
    // Stored before the setters and applyColours, which reads state_ rather than the argument.
    state_ = state;
    setObjectName(QString::fromStdString(state.identifier));
    const bool iconOnly = style_ == Style::circularIcon;
    setText(iconOnly ? QString() : QString::fromStdString(state.label));
    setToolTip(QString::fromStdString(iconOnly ? state.label : state.tooltip));
    setAccessibleName(QString::fromStdString(state.label));
    setAccessibleDescription(QString::fromStdString(state.hint));
    setEnabled(state.enabled);
    setDefault(state.prominent);
    setAutoDefault(false);
    const bool sends = state.kind == SendControlState::Kind::send;
    // Has to follow setText, because QAbstractButton replaces the shortcut whenever the text is
    // set. Any state other than an enabled send clears it, so Ctrl+Return cannot trigger a stop.
    setShortcut(sends && state.enabled ? QKeySequence(Qt::CTRL | Qt::Key_Return) : QKeySequence());
    if (coloursChanged) applyColours();
}

void SendControlButton::applyColours() {
    // Read from the parent: the button's own palette holds the colours set last time, and its
    // current group is whichever state the button was in then.
    const QPalette inherited = parentWidget() != nullptr ? parentWidget()->palette() : QApplication::palette(this);
    // Left invalid when neither flag is set, which makes the lambda below fall back to the
    // parent's text colour. If both flags are set, the accent replaces the red.
    QColor tint;
    if (state_.destructive) tint = QColor(0xD7, 0x2C, 0x2C);
    if (state_.accentTint) tint = KORVELThemedRoot::themeFor(this).accent;
    const auto shown = [&](QPalette::ColorGroup group) { return tint.isValid() ? tint : inherited.color(group, QPalette::WindowText); };
    const QColor disabled = inherited.color(QPalette::Disabled, QPalette::WindowText);
    QPalette colours = palette();
    colours.setColor(QPalette::Active, QPalette::ButtonText, shown(QPalette::Active));
    colours.setColor(QPalette::Inactive, QPalette::ButtonText, shown(QPalette::Inactive));
    colours.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    // setPalette sends a PaletteChange back to this button; the flag keeps changeEvent from
    // calling applyColours again without end.
    applyingColours_ = true;
    setPalette(colours);
    applyingColours_ = false;
    SymbolIcon::assign(*this, state_.symbol, shown(QPalette::Active));
    // Our own images get a disabled picture in the disabled text colour, beside the label; a
    // desktop theme's icon is left to the style.
    if (!SymbolIcon::hasOwnImage(state_.symbol)) return;
    // Read after assign has put the new picture on the button. Both pictures are then merged size
    // by size into one icon, so the style can choose by enabled state.
    const QIcon normal = icon();
    const QIcon dimmed = SymbolIcon::icon(state_.symbol, disabled);
    QIcon both;
    for (const QSize& size : normal.availableSizes()) {
        both.addPixmap(normal.pixmap(size), QIcon::Normal);
        both.addPixmap(dimmed.pixmap(size), QIcon::Disabled);
    }
    setIcon(both);
}

void SendControlButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // A new skin or a new parent brings other text colours.
    if (event->type() == QEvent::PaletteChange && shown_ && !applyingColours_) applyColours();
}

QSize SendControlButton::sizeHint() const {
    if (style_ == Style::circularIcon) return {circularSide, circularSide};
    return QPushButton::sizeHint();
}

QSize SendControlButton::minimumSizeHint() const {
    // Keeps a layout from squeezing the circle below its fixed side.
    if (style_ == Style::circularIcon) return sizeHint();
    return QPushButton::minimumSizeHint();
}

void SendControlButton::paintEvent(QPaintEvent* event) {
    if (style_ == Style::circularIcon) {
        paintCircular();
        return;
    }
    QPushButton::paintEvent(event);
}

// The border and the icon take the label's colour of the button's present colour group, so they
// follow its enabled state and tint like the labelled button's text.
void SendControlButton::paintCircular() {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled : isActiveWindow() ? QPalette::Active : QPalette::Inactive;
    const QColor ink = palette().color(group, QPalette::ButtonText);
    const double side = std::min(width(), height());
    // In a 34 by 34 button the circle starts at 1.5 and is 31 wide. The focus ring below grows it
    // to 1 through 33, and its 2-wide pen reaches exactly 0 and 34, so a smaller inset would clip
    // the ring. In a 60 by 34 button the circle is centred, starting at x 14.5.
    const QRectF circle(QPointF((width() - side) / 2 + 1.5, (height() - side) / 2 + 1.5), QSizeF(side - 3, side - 3));
    if (isDown()) {
        QColor pressed = ink;
        pressed.setAlphaF(0.16);
        painter.setBrush(pressed);
    }
    painter.setPen(QPen(ink, 1.2));
    painter.drawEllipse(circle);
    if (hasFocus()) {
        // Drops the pressed fill, which would otherwise be painted a second time under the ring.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette().color(group, QPalette::Highlight), 2));
        painter.drawEllipse(circle.adjusted(-0.5, -0.5, 0.5, 0.5));
    }
    const QPixmap image = icon().pixmap(iconSize(), isEnabled() ? QIcon::Normal : QIcon::Disabled);
    // Converts device pixels to logical ones for centring: a 44-pixel image at ratio 2 counts as
    // 22 and lands at 6 in a 34-wide button.
    const QSizeF shown = QSizeF(image.size()) / image.devicePixelRatio();
    painter.drawPixmap(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), image);
}

void SendControlButton::perform() {
    WorkspaceModel& model = view_.model();
    const UUID sessionID = view_.session().id;
    switch (state_.action) {
        case SendControlState::Action::submit: view_.submitCurrentRequest(); return;
        case SendControlState::Action::cancelGeneration: model.cancelGeneration(sessionID); return;
        case SendControlState::Action::hardStopGeneration: model.hardStopGeneration(sessionID); return;
    }
}

}  // namespace korvel
