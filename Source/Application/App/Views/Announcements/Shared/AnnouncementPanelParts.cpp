/*
 * Makes the labels and flat buttons that the announcement panel is assembled from. A button here
 * carries no text of its own: its face is a layout of child labels, and its size hint is taken
 * from that layout. Each widget is created under the given parent, which owns it.
 */
#include "Views/Announcements/Shared/AnnouncementPanelParts.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Shell/SymbolIcon.h"

namespace korvel::announcementPanelParts {

namespace {

// A push button sized by the labels laid out on it, which let the mouse through to it.
class ContentButton final : public QPushButton {
public:
    explicit ContentButton(QWidget* parent) : QPushButton(parent) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
    }

    QSize sizeHint() const override {
        // Until a layout is installed there is nothing to measure, so the ordinary button hint
        // stands in. After that the layout decides, with a floor of 24 each way: a face of 40 by
        // 18 gives 40 by 24.
        if (layout() == nullptr) return QPushButton::sizeHint();
        return layout()->sizeHint().expandedTo(QSize(24, 24));
    }
    // With the minimum equal to the hint, a surrounding layout does not squeeze the button below
    // its face.
    QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    // On a button a label would inherit the button's roles and draw in its text colour.
    label->setForegroundRole(QPalette::WindowText);
    QPalette palette = label->palette();
    // All three groups get the colour, so a label on a disabled button or in an inactive window
    // does not change its look.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) palette.setColor(group, QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

QPushButton* makeContentButton(QWidget* parent) { return new ContentButton(parent); }

QPushButton* makeSymbolButton(std::string_view symbol, int pixelSize, const QString& caption, const QFont& font, QWidget* parent,
                              const QColor& tint, const QColor& captionColour) {
    QPushButton* button = makeContentButton(parent);
    auto* stack = new QVBoxLayout(button);
    stack->setContentsMargins(12, 8, 12, 8);
    stack->setSpacing(8);
    auto* icon = new QLabel(button);
    icon->setAlignment(Qt::AlignCenter);
    SymbolIcon::assign(*icon, symbol, pixelSize, tint);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    QLabel* text = plainLabel(caption, font, captionColour, button);
    text->setAlignment(Qt::AlignCenter);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    stack->addWidget(text, 0, Qt::AlignHCenter);
    // A name for screen readers has to come from the caller, through setAccessibleName().
    return button;
}

}  // namespace korvel::announcementPanelParts
