#include "Views/Companion/CompanionVoiceChatControls.h"

#include <QImage>
#include <QPainter>

#include "Views/Shell/QtText.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

constexpr int iconPixels = 18;

void drawCircle(QPainter& painter, const QToolButton& button) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(button.rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = button.palette().color(QPalette::Active, QPalette::Button);
    if (button.isDown()) fill = fill.darker(112);
    painter.setBrush(fill);
    QColor border = button.palette().color(QPalette::Active, QPalette::WindowText);
    border.setAlphaF(0.12);
    painter.setPen(QPen(border, 1));
    painter.drawEllipse(circle);
    const QSize icon = button.iconSize();
    const QRect iconRect((button.width() - icon.width()) / 2, (button.height() - icon.height()) / 2, icon.width(), icon.height());
    button.icon().paint(&painter, iconRect, Qt::AlignCenter, QIcon::Normal);
    if (button.hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(button.palette().color(QPalette::Highlight), 2));
        painter.drawEllipse(circle.adjusted(1.5, 1.5, -1.5, -1.5));
    }
}

}  // namespace

CompanionCircularButton::CompanionCircularButton(std::function<void()> action, CompanionHoverLabelEdge edge, int hoverTopClearance,
                                                 QWidget* parent)
    : QToolButton(parent), action_(std::move(action)), hoverLabel_(new CompanionHoverLabel(*this, edge, hoverTopClearance)) {
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(diameter, diameter);
    setIconSize(QSize(iconPixels, iconPixels));
    connect(this, &QToolButton::clicked, this, [this] {
        if (action_) action_();
    });
}

QSize CompanionCircularButton::sizeHint() const { return {diameter, diameter}; }

void CompanionCircularButton::describe(std::string_view symbol, const QString& label, const QString& hoverText, const QString& value,
                                       const QString& identifier, const QString& hint) {
    if (symbol_ != qt(symbol)) {
        symbol_ = qt(symbol);
        SymbolIcon::assign(*this, symbol);
    }
    value_ = value;
    setObjectName(identifier);
    setText(label);
    setAccessibleName(label);
    setAccessibleDescription(value.isEmpty() ? hint : value);
    setWhatsThis(hint);
    hoverLabel_->setText(hoverText);
    update();
}

void CompanionCircularButton::paintEvent(QPaintEvent*) { paintCircle(*this); }

void CompanionCircularButton::paintCircle(QToolButton& button) {
    QPainter painter(&button);
    if (button.isEnabled()) {
        drawCircle(painter, button);
        return;
    }
    // Disabled, the control fades as a whole: drawn apart first, so that its overlapping parts do
    // not add up.
    const qreal ratio = button.devicePixelRatioF();
    QImage layer((QSizeF(button.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter layerPainter(&layer);
        drawCircle(layerPainter, button);
    }
    painter.setOpacity(disabledOpacity);
    painter.drawImage(QPoint(0, 0), layer);
}

// ---- Send ----

CompanionVoiceChatSendButton::CompanionVoiceChatSendButton(std::function<void()> action, QWidget* parent)
    : CompanionCircularButton(std::move(action), CompanionHoverLabelEdge::trailing, 8, parent) {
    describe("arrow.up", QString::fromUtf8(labelText), QString::fromUtf8(labelText), QString(), QString::fromUtf8(identifier),
             QString::fromUtf8(hintText));
}

// ---- Pause and resume ----

CompanionVoiceChatPauseButton::CompanionVoiceChatPauseButton(bool isPaused, std::function<void()> action, QWidget* parent)
    : CompanionCircularButton(std::move(action), CompanionHoverLabelEdge::trailing, 8, parent), paused_(isPaused) {
    present();
}

void CompanionVoiceChatPauseButton::setPaused(bool paused) {
    if (paused_ == paused) return;
    paused_ = paused;
    present();
}

void CompanionVoiceChatPauseButton::present() {
    if (paused_) {
        describe("play.fill", QStringLiteral("Resume voice chat"), QStringLiteral("Resume voice chat"), QStringLiteral("Paused"),
                 QStringLiteral("companion-resume-voice-chat"), QStringLiteral("Continue this voice chat from its paused turn"));
    } else {
        describe("pause.fill", QStringLiteral("Pause voice chat"), QStringLiteral("Pause voice chat"), QStringLiteral("Running"),
                 QStringLiteral("companion-pause-voice-chat"),
                 QStringLiteral("Pause listening and spoken replies without ending this voice chat"));
    }
}

// ---- End or start ----

CompanionVoiceChatButton::CompanionVoiceChatButton(bool isActive, int hoverTopClearance, std::function<void()> action, QWidget* parent)
    : CompanionCircularButton(std::move(action), CompanionHoverLabelEdge::trailing, hoverTopClearance, parent), active_(isActive) {
    present();
}

void CompanionVoiceChatButton::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    present();
}

void CompanionVoiceChatButton::present() {
    if (active_) {
        describe("xmark", QStringLiteral("End voice chat"), QStringLiteral("End voice chat"), QString(),
                 QStringLiteral("companion-end-voice-chat"), QString());
    } else {
        describe("waveform", QStringLiteral("Use voice chat"), QStringLiteral("Voice Chat"), QString(),
                 QStringLiteral("companion-start-voice-chat"), QString());
    }
}

}  // namespace korvel
