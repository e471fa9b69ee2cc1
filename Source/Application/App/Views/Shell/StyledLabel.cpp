/*
 * Draws its font, and for the secondary tone its colour, from the surroundings the label sits in.
 * Reparenting, showing, palette changes and the followed root's signal all lead back to
 * applyAppearance, which recomputes both from scratch.
 */
#include "Views/Shell/StyledLabel.h"

#include <QEvent>
#include <QShowEvent>

#include "Views/Appearance/KORVELThemedRoot.h"

namespace korvel {

StyledLabel::StyledLabel(const QString& text, KORVELTextStyle style, std::optional<KORVELFontWeight> weight, Tone tone, QWidget* parent)
    : QLabel(parent), style_(style), weight_(weight), tone_(tone) {
    // Set before the text so that markup in it is shown literally.
    setTextFormat(Qt::PlainText);
    setText(text);
    applyAppearance();
}

StyledLabel* StyledLabel::secondaryCaption(const QString& text, QWidget* parent) {
    auto* label = new StyledLabel(text, KORVELTextStyle::caption, std::nullopt, Tone::secondary, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

void StyledLabel::setFontVariant(KORVELFontVariant variant) {
    variant_ = variant;
    applyAppearance();
}

void StyledLabel::applyAppearance() {
    // setFont and setPalette send change events straight back into changeEvent; the flag stops
    // that recursion.
    if (applying_) return;
    applying_ = true;
    setFont(KORVELThemedRoot::typographyFor(this).font(style_, weight_, variant_));
    if (tone_ == Tone::secondary) {
        QPalette quieter = palette();
        // Read from the parent because the label's own colour was fixed by an earlier pass and
        // would keep the old skin.
        QColor colour = parentWidget() != nullptr ? parentWidget()->palette().color(QPalette::WindowText)
                                                  : palette().color(QPalette::WindowText);
        colour.setAlphaF(0.68);
        quieter.setColor(QPalette::WindowText, colour);
        setPalette(quieter);
    }
    applying_ = false;
}

void StyledLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::ParentChange) followRoot();
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) applyAppearance();
}

void StyledLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    // An ancestor may have moved under another root, which sends this label no ParentChange.
    followRoot();
    applyAppearance();
}

void StyledLabel::followRoot() {
    const KORVELThemedRoot* root = nullptr;
    for (const QWidget* at = parentWidget(); at != nullptr && root == nullptr; at = at->parentWidget()) {
        root = qobject_cast<const KORVELThemedRoot*>(at);
    }
    // Returning here keeps repeated shows from stacking up connections to the same root.
    if (root == followedRoot_) return;
    disconnect(rootConnection_);
    followedRoot_ = root;
    if (root != nullptr) rootConnection_ = connect(root, &KORVELThemedRoot::appearanceChanged, this, [this] { applyAppearance(); });
}

}  // namespace korvel
