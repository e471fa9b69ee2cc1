#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>

namespace korvel {

// One choice of a look picker: a 36-point circle in the choice's colour above its caption, at
// least 68 by 68 points. The current choice gets a 3-point border in the theme's accent, a
// check mark and a semibold caption; the others a 1-point border in the secondary colour at half
// opacity and a regular caption. Its accessible description is "Selected" or "Not selected", as
// the skin cards give theirs. Main thread only.
class CompanionSwatchButton final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int circleDiameter = 36;
    static constexpr int minimumSide = 68;
    static constexpr int captionSpacing = 6;
    static constexpr int checkmarkSize = 15;

    CompanionSwatchButton(const QColor& colour, const QString& caption, const QColor& checkmarkColour, QWidget* parent = nullptr);

    QColor colour() const { return colour_; }
    QString caption() const { return caption_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    // "Selected" or "Not selected".
    QString accessibilityValue() const;

    QColor borderColour() const;
    double borderWidth() const;
    // The check mark's colour; it shows on the current choice only.
    QColor checkmarkColour() const { return checkmarkColour_; }
    QFont captionFont() const;
    // Where the circle sits in the button.
    QRectF circleRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    QColor colour_;
    QString caption_;
    QColor checkmarkColour_;
    bool selected_ = false;
    bool focusFromKeyboard_ = false;
};

}  // namespace korvel
