/*
 * Shows or hides a text label below a header button. A click and an outside caller both go through
 * `setExpanded`, which updates the widgets and then tells listeners. Fonts and colours are derived
 * separately in `applyAppearance`, which runs at construction and again from `changeEvent` when
 * palette, font or parent changes.
 */
#include "Views/Workspace/ReasoningOutputDisclosure.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"

namespace korvel {

namespace {
constexpr int margin = 9;
constexpr double cornerRadius = 9;
constexpr int contentSpacing = 5;
constexpr double secondaryOpacity = 0.62;
constexpr double backdropOpacity = 0.07;
}  // namespace

ReasoningOutputDisclosure::ReasoningOutputDisclosure(const QString& text, bool isExpanded, QWidget* parent)
    : QWidget(parent), isExpanded_(isExpanded) {
    setObjectName("model-reasoning-output");
    header_ = new QToolButton(this);
    header_->setText("Model reasoning output");
    header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header_->setAutoRaise(true);
    header_->setFocusPolicy(Qt::StrongFocus);

    // Model output is shown as written, never as markup.
    content_ = new QLabel(this);
    content_->setTextFormat(Qt::PlainText);
    content_->setText(text);
    content_->setWordWrap(true);
    content_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    content_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    content_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(contentSpacing);
    layout->addWidget(header_, 0, Qt::AlignLeading);
    layout->addWidget(content_);

    connect(header_, &QToolButton::clicked, this, [this] { setExpanded(!isExpanded_); });
    applyAppearance();
    // Called directly rather than through `setExpanded`, which would return early because
    // `isExpanded_` already holds the initial value. No signal is sent for the initial state.
    applyExpansion();
}

QString ReasoningOutputDisclosure::text() const { return content_->text(); }

void ReasoningOutputDisclosure::setText(const QString& text) { content_->setText(text); }

void ReasoningOutputDisclosure::setExpanded(bool expanded) {
    // Setting the same value sends no signal, so an owner that stores the state and sets it back
    // does not cause a loop.
    if (expanded == isExpanded_) return;
    isExpanded_ = expanded;
    applyExpansion();
    // Sent last, so listeners find the widgets already in the new state.
    emit expandedChanged(isExpanded_);
}

void ReasoningOutputDisclosure::applyExpansion() {
    header_->setArrowType(isExpanded_ ? Qt::DownArrow : Qt::RightArrow);
    header_->setAccessibleDescription(isExpanded_ ? "Expanded" : "Collapsed");
    content_->setVisible(isExpanded_);
    updateGeometry();
}

QColor ReasoningOutputDisclosure::secondaryColour() const {
    QColor colour = palette().color(QPalette::WindowText);
    // Scales the alpha the palette already has: 1.0 becomes 0.62 and 0.5 becomes 0.31.
    colour.setAlphaF(colour.alphaF() * secondaryOpacity);
    return colour;
}

QColor ReasoningOutputDisclosure::backdropColour() const {
    QColor colour = secondaryColour();
    // Applied on top of the secondary alpha, so opaque text gives 0.62 × 0.07, about 0.043.
    colour.setAlphaF(colour.alphaF() * backdropOpacity);
    return colour;
}

void ReasoningOutputDisclosure::applyAppearance() {
    // While this is set, `changeEvent` returns early, so a change that reaches this widget during
    // the work does not start it again.
    applying_ = true;
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(this);
    header_->setFont(typography.font(KORVELTextStyle::caption, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    content_->setFont(typography.font(KORVELTextStyle::callout, std::nullopt, KORVELFontVariant::proportional));
    QPalette secondary = content_->palette();
    // `secondaryColour` reads this widget's palette, not the label's. Starting from the label's
    // own colour would fade it further at each run, from 0.62 to about 0.38 at the second.
    secondary.setColor(QPalette::WindowText, secondaryColour());
    content_->setPalette(secondary);
    applying_ = false;
}

void ReasoningOutputDisclosure::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // No half-pixel inset is needed, as the shape is only filled and has no outline.
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(shape, backdropColour());
}

void ReasoningOutputDisclosure::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (applying_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange || event->type() == QEvent::ParentChange) {
        applyAppearance();
    }
}

}  // namespace korvel
