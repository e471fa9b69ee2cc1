#pragma once

#include <QProxyStyle>

namespace korvel {

// The application's style: the platform's own, plus a clear focus ring on the control that has
// keyboard focus once the keyboard moved it (Tab, a shortcut), so a person working without a
// mouse always sees where they are. The ring is two pixels of the palette's Highlight colour
// around push and tool buttons, and around the indicator of check boxes and radio buttons.
class KORVELFocusRingStyle final : public QProxyStyle {
    Q_OBJECT

public:
    // Wraps `base`, or the application's default style when it is null; takes ownership of `base`.
    explicit KORVELFocusRingStyle(QStyle* base = nullptr);

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override;

    // Whether `option` describes a control that shows the ring: it has focus, reached by keyboard.
    static bool showsFocusRing(const QStyleOption& option);
    static constexpr int ringWidth = 2;

private:
    QRect indicatorRing(SubElement indicator, const QStyleOption& option, const QWidget* widget) const;
};

}  // namespace korvel
