#pragma once

#include <QAbstractButton>

#include <string_view>

#include "Views/Appearance/KORVELTheme.h"
#include "Views/Appearance/KORVELTypography.h"

namespace korvel {

// One selectable card of the skin chooser: a button that previews its skin in that skin's own
// colours whatever skin is active (icon and title, mode label, a miniature window, a description) and
// outlines itself when selected. Clicking it emits `selectRequested`; the caller assigns the
// skin. Its object name is "skin-option-" and the skin's raw value. Main thread only.
class KORVELSkinOptionCard final : public QAbstractButton {
    Q_OBJECT

public:
    KORVELSkinOptionCard(KORVELInterfaceSkin skin, bool isSelected, QWidget* parent = nullptr);

    KORVELInterfaceSkin skin() const { return skin_; }
    bool isSelected() const { return isSelected_; }
    void setSelected(bool selected);

    const KORVELTheme& previewTheme() const { return preview_; }
    QColor textColour() const;
    QString modeLabel() const;
    QString descriptionText() const;
    // The symbol drawn before the title, in the preview accent.
    std::string_view iconSymbol() const;
    // "Selected" or "Not selected".
    QString accessibilityValue() const;
    bool showsCheckmark() const { return isSelected_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void selectRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KORVELInterfaceSkin skin_;
    bool isSelected_;
    KORVELTheme preview_;
};

}  // namespace korvel
