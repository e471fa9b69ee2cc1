/*
 * Lets the wrapped style paint a control first and then adds a rounded focus ring on top when the
 * option's state calls for one. Both drawing overrides share the same state test and the same ring
 * painter. Only the rectangle differs: the whole control for buttons, the enlarged indicator for
 * check boxes and radio buttons.
 */
#include "Views/Appearance/KORVELFocusRingStyle.h"

#include <QPainter>
#include <QPen>
#include <QStyleOption>

namespace korvel {

namespace {

void drawRing(QPainter* painter, const QStyleOption& option, const QRect& around) {
    if (around.isEmpty()) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    QPen pen(option.palette.color(QPalette::Active, QPalette::Highlight), KORVELFocusRingStyle::ringWidth);
    pen.setJoinStyle(Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the path moves in by half the pen's width. With a width of
    // 2 the inset is 1, and a rectangle from 0 to 20 is inked from 0 to 20, not from -1 to 21.
    const qreal inset = KORVELFocusRingStyle::ringWidth / 2.0;
    painter->drawRoundedRect(QRectF(around).adjusted(inset, inset, -inset, -inset), 3, 3);
    painter->restore();
}

}  // namespace

KORVELFocusRingStyle::KORVELFocusRingStyle(QStyle* base) : QProxyStyle(base) {}

bool KORVELFocusRingStyle::showsFocusRing(const QStyleOption& option) {
    // All three flags are needed: a disabled control, or one focused without the keyboard flag,
    // gets no ring.
    return (option.state & State_HasFocus) && (option.state & State_KeyboardFocusChange) && (option.state & State_Enabled);
}

void KORVELFocusRingStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                       const QWidget* widget) const {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (option == nullptr || !showsFocusRing(*option)) return;
    switch (element) {
        case CE_PushButton: drawRing(painter, *option, option->rect); break;
        case CE_CheckBox: drawRing(painter, *option, indicatorRing(SE_CheckBoxIndicator, *option, widget)); break;
        case CE_RadioButton: drawRing(painter, *option, indicatorRing(SE_RadioButtonIndicator, *option, widget)); break;
        default: break;
    }
}

QRect KORVELFocusRingStyle::indicatorRing(SubElement indicator, const QStyleOption& option, const QWidget* widget) const {
    // Growing by the ring's width puts the ring around the indicator instead of over it. The
    // intersection keeps it inside the control, so an indicator at the left edge has its ring
    // pulled back to that edge.
    return subElementRect(indicator, &option, widget).adjusted(-ringWidth, -ringWidth, ringWidth, ringWidth).intersected(option.rect);
}

void KORVELFocusRingStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                              const QWidget* widget) const {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (option != nullptr && control == CC_ToolButton && showsFocusRing(*option)) drawRing(painter, *option, option->rect);
}

}  // namespace korvel
