/*
 * Draws the round voice chat buttons and gives them their texts. The base button paints circle,
 * glyph, border and focus ring, and describe() sets symbol and wording together. The derived
 * buttons hold at most one flag and call describe() again when it changes. A click runs the action
 * given at construction and does not switch the flag; the owner does that through setPaused() or
 * setActive(). Assistive technologies press a button through the same click.
 */
#include "Views/Companion/CompanionVoiceChatControls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QImage>
#include <QPainter>

#include <algorithm>

#include "Views/Companion/CompanionVoiceChatWaveform.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

constexpr QSizeF waveformFrame{25, 24};

// A round control to accessibility: a button with the control's value, pressed as a click.
class CircularButtonAccessible final : public QAccessibleWidget {
public:
    explicit CircularButtonAccessible(CompanionCircularButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return button()->accessibilityValue();
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        // Press is offered only while the button is enabled, and comes first in the list.
        if (button()->isEnabled()) names.prepend(QAccessibleActionInterface::pressAction());
        return names;
    }

    void doAction(const QString& action) override {
        // The enabled state is tested again here, since it may have changed after the names were
        // read.
        if (action == QAccessibleActionInterface::pressAction() && button()->isEnabled()) {
            button()->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    // The cast holds because the constructor accepts no other kind of widget.
    CompanionCircularButton* button() const { return static_cast<CompanionCircularButton*>(widget()); }
};

QAccessibleInterface* circularButtonFactory(const QString& className, QObject* object) {
    // Qt tries an object's own class name and then those of its base classes, so derived buttons
    // are matched here under the base name.
    if (className != QLatin1String(CompanionCircularButton::staticMetaObject.className())) return nullptr;
    auto* button = qobject_cast<CompanionCircularButton*>(object);
    return button != nullptr ? new CircularButtonAccessible(button) : nullptr;
}

// The half-point inset keeps a 1-point line, centred on this circle, inside the widget.
QRectF circleOf(const QWidget& widget) { return QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5); }

void drawFocusRing(QPainter& painter, const QAbstractButton& button, const QRectF& circle) {
    if (!button.hasFocus()) return;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(button.palette().color(QPalette::Highlight), 2));
    // The ring's path runs 2 points inside the widget's edge and its pen is 2 wide, so it covers 1
    // to 3 points from the edge, just within the border.
    painter.drawEllipse(circle.adjusted(1.5, 1.5, -1.5, -1.5));
}

QColor borderColour(const QWidget& widget) {
    // The active colour group is named outright, so the border looks the same in a background
    // window and on a disabled button.
    QColor border = widget.palette().color(QPalette::Active, QPalette::WindowText);
    border.setAlphaF(0.12);
    return border;
}

// Draws `draw` straight onto `widget`, or, faded, through a layer of its own so that the
// overlapping parts do not add up.
void paintFaded(QWidget& widget, bool faded, const std::function<void(QPainter&)>& draw) {
    QPainter painter(&widget);
    if (!faded) {
        draw(painter);
        return;
    }
    const qreal ratio = widget.devicePixelRatioF();
    // The layer is sized in device pixels to stay sharp: 40 by 40 points at a ratio of 2 make 80
    // by 80 pixels. The ratio set on it lets `draw` go on working in points.
    QImage layer((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    // A new QImage has undefined contents, which would show around the circle.
    layer.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the layer is drawn onto the widget.
        QPainter layerPainter(&layer);
        draw(layerPainter);
    }
    painter.setOpacity(CompanionCircularButton::disabledOpacity);
    painter.drawImage(QPoint(0, 0), layer);
}

void drawPaletteCircle(QPainter& painter, const QToolButton& button) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = circleOf(button);
    QColor fill = button.palette().color(QPalette::Active, QPalette::Button);
    if (button.isDown()) fill = fill.darker(112);
    painter.setBrush(fill);
    painter.setPen(QPen(borderColour(button), 1));
    painter.drawEllipse(circle);
    const QSize icon = button.iconSize();
    const QRect iconRect((button.width() - icon.width()) / 2, (button.height() - icon.height()) / 2, icon.width(), icon.height());
    // The normal icon mode is used even when disabled, because paintFaded() already fades the
    // whole picture and a disabled icon would be dimmed twice.
    button.icon().paint(&painter, iconRect, Qt::AlignCenter, QIcon::Normal);
    drawFocusRing(painter, button, circle);
}

}  // namespace

CompanionCircularButton::CompanionCircularButton(Executor& executor, std::function<void()> action, CompanionHoverLabelEdge edge,
                                                 int hoverTopClearance, QWidget* parent)
    : QToolButton(parent), action_(std::move(action)), hoverLabel_(new CompanionHoverLabel(*this, edge, hoverTopClearance, executor)) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(circularButtonFactory);
        return true;
    }();
    (void)factoryInstalled;
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(diameter, diameter);
    // Mouse, keyboard and accessibility presses all arrive through this signal; an empty action
    // does nothing.
    connect(this, &QToolButton::clicked, this, [this] {
        if (action_) action_();
    });
}

QSize CompanionCircularButton::sizeHint() const { return {diameter, diameter}; }

void CompanionCircularButton::describe(const CompanionButtonFace& face, const CompanionButtonTexts& texts) {
    // The icon is made again only when symbol, size or colour differ, while the texts below are
    // set on every call.
    if (symbol_ != qt(face.symbol) || face_.whiteCircle != face.whiteCircle || face_.glyphSize != face.glyphSize) {
        symbol_ = qt(face.symbol);
        // The name of the symbol lives in symbol_ and is left empty in face_, so comparisons have
        // to use symbol_.
        face_ = CompanionButtonFace{{}, face.glyphSize, face.whiteCircle};
        setIconSize(QSize(face.glyphSize, face.glyphSize));
        SymbolIcon::assign(*this, face.symbol, face.whiteCircle ? QColor(Qt::black) : QColor(Qt::white));
    }
    value_ = texts.value;
    // The object name changes with the state, so a button must be looked up under the name of its
    // present state.
    setObjectName(texts.identifier);
    setText(texts.label);
    setAccessibleName(texts.label);
    setAccessibleDescription(texts.hint);
    setWhatsThis(texts.hint);
    hoverLabel_->setText(texts.hoverText);
    update();
}

void CompanionCircularButton::setShowsBorder(bool shows) {
    showsBorder_ = shows;
    update();
}

bool CompanionCircularButton::hitButton(const QPoint& position) const {
    // Measures from the middle of the pixel, so the corners outside the circle take no clicks. In
    // a 40 by 40 button the pixel (0, 0) gives 2 × 19.5² = 760.5, over 20² = 400, and misses; (0,
    // 20) gives 380.5 and hits.
    const QPointF offset = QPointF(position) + QPointF(0.5, 0.5) - QRectF(rect()).center();
    const double radius = std::min(width(), height()) / 2.0;
    return offset.x() * offset.x() + offset.y() * offset.y() <= radius * radius;
}

// Empty here. paintEvent() calls it after the border and before the focus ring, so whatever is
// drawn here covers the face but not the ring.
void CompanionCircularButton::paintOverlay(QPainter&) {}

void CompanionCircularButton::paintEvent(QPaintEvent*) {
    paintFaded(*this, fadesWhenDisabled_ && !isEnabled(), [this](QPainter& painter) {
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle = circleOf(*this);
        QColor fill = face_.whiteCircle ? QColor(Qt::white) : QColor(Qt::black);
        if (isDown()) fill = face_.whiteCircle ? fill.darker(112) : fill.lighter(160);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(circle);
        const QColor glyph = face_.whiteCircle ? QColor(Qt::black) : QColor(Qt::white);
        // The waveform is filled from its own path, so waveformFrame sets its size and the icon
        // size has no effect on it.
        if (symbol_ == QLatin1String("waveform")) {
            const QRectF frame(QPointF(rect().center()) + QPointF(0.5, 0.5) - QPointF(waveformFrame.width() / 2, waveformFrame.height() / 2),
                               waveformFrame);
            painter.fillPath(CompanionVoiceChatWaveform::path(frame), glyph);
        } else {
            const QSize icon = iconSize();
            const QRect iconRect((width() - icon.width()) / 2, (height() - icon.height()) / 2, icon.width(), icon.height());
            this->icon().paint(&painter, iconRect, Qt::AlignCenter, QIcon::Normal);
        }
        if (showsBorder_) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(borderColour(*this), 1));
            painter.drawEllipse(circle);
        }
        paintOverlay(painter);
        drawFocusRing(painter, *this, circle);
    });
}

// Gives a plain tool button the round look with its palette's colours. It fades whenever the
// button is disabled, without the flag that paintEvent() asks for.
void CompanionCircularButton::paintCircle(QToolButton& button) {
    paintFaded(button, !button.isEnabled(), [&button](QPainter& painter) { drawPaletteCircle(painter, button); });
}

// ---- Send ----

CompanionVoiceChatSendButton::CompanionVoiceChatSendButton(Executor& executor, std::function<void()> action, QWidget* parent)
    : CompanionCircularButton(executor, std::move(action), CompanionHoverLabelEdge::trailing, 8, parent) {
    const QString label = QString::fromUtf8(labelText);
    describe({"arrow.up", 20, false}, {label, label, QString(), QString::fromUtf8(identifier), QString::fromUtf8(hintText)});
}

// ---- Pause and resume ----

CompanionVoiceChatPauseButton::CompanionVoiceChatPauseButton(Executor& executor, bool isPaused, std::function<void()> action,
                                                             QWidget* parent)
    : CompanionCircularButton(executor, std::move(action), CompanionHoverLabelEdge::trailing, 8, parent), paused_(isPaused) {
    // Called directly, because setPaused() with the value just stored would return without setting
    // any text.
    present();
}

void CompanionVoiceChatPauseButton::setPaused(bool paused) {
    if (paused_ == paused) return;
    paused_ = paused;
    present();
}

// The symbol and label name what a press will do, while "Paused" or "Running" tells the present
// state: a paused chat shows the play symbol.
void CompanionVoiceChatPauseButton::present() {
    if (paused_) {
        describe({"play.fill", 17, false}, {QStringLiteral("Resume voice chat"), QStringLiteral("Resume voice chat"), QStringLiteral("Paused"),
                                            QStringLiteral("companion-resume-voice-chat"),
                                            QStringLiteral("Continue this voice chat from its paused turn")});
    } else {
        describe({"pause.fill", 17, true}, {QStringLiteral("Pause voice chat"), QStringLiteral("Pause voice chat"), QStringLiteral("Running"),
                                            QStringLiteral("companion-pause-voice-chat"),
                                            QStringLiteral("Pause listening and spoken replies without ending this voice chat")});
    }
}

// ---- End or start ----

CompanionVoiceChatButton::CompanionVoiceChatButton(Executor& executor, bool isActive, int hoverTopClearance, std::function<void()> action,
                                                   QWidget* parent)
    : CompanionCircularButton(executor, std::move(action), CompanionHoverLabelEdge::trailing, hoverTopClearance, parent), active_(isActive) {
    present();
}

void CompanionVoiceChatButton::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    present();
}

void CompanionVoiceChatButton::present() {
    // Only the white circle of an active chat gets the border; the black one goes without.
    setShowsBorder(active_);
    if (active_) {
        describe({"xmark", 17, true}, {QStringLiteral("End voice chat"), QStringLiteral("End voice chat"), QString(),
                                       QStringLiteral("companion-end-voice-chat"), QString()});
    } else {
        // The glyph size goes from 17 to 24 here, one of the differences that make describe()
        // assign the icon again.
        describe({"waveform", 24, false}, {QStringLiteral("Use voice chat"), QStringLiteral("Voice Chat"), QString(),
                                           QStringLiteral("companion-start-voice-chat"), QString()});
    }
}

}  // namespace korvel
