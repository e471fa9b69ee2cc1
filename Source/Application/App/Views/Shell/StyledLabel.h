#pragma once

#include <QLabel>
#include <QMetaObject>

#include <optional>

#include "Views/Appearance/KORVELTypography.h"

namespace korvel {

// A plain-text label in one text style (and weight) of the nearest themed root's typography,
// optionally in the secondary foreground; it follows the root when the skin or size changes.
// Main thread only.
class StyledLabel final : public QLabel {
    Q_OBJECT

public:
    enum class Tone { primary, secondary };

    StyledLabel(const QString& text, KORVELTextStyle style, std::optional<KORVELFontWeight> weight = std::nullopt,
                Tone tone = Tone::primary, QWidget* parent = nullptr);
    // The wrapped secondary caption that notes and help texts under a control use.
    static StyledLabel* secondaryCaption(const QString& text, QWidget* parent = nullptr);

    KORVELTextStyle textStyle() const { return style_; }
    void applyAppearance();
    // Digits of equal width for counts and sizes; proportional unless set.
    void setFontVariant(KORVELFontVariant variant);

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Follows the nearest themed root: a font set on the label itself no longer hears the root's.
    void followRoot();

    KORVELTextStyle style_;
    std::optional<KORVELFontWeight> weight_;
    Tone tone_;
    KORVELFontVariant variant_ = KORVELFontVariant::proportional;
    bool applying_ = false;
    const QObject* followedRoot_ = nullptr;
    QMetaObject::Connection rootConnection_;
};

}  // namespace korvel
