#pragma once

#include <QWidget>

#include <optional>

#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELTheme.h"
#include "Views/Appearance/KORVELTypography.h"

namespace korvel {

// The root of every window's content: it resolves the theme and typography from the appearance
// coordinator whenever the skin or the font size changes, forces the skin's colour scheme on its
// palette (Window = canvas, Base = raisedSurface, AlternateBase and Button = surface, Highlight
// and Link = accent, Mid = border, texts by scheme), sets the body font, paints the skin's
// backdrop when asked and lets every descendant read the theme and typography (`themeFor`,
// `typographyFor`). The palette is touched only when the skin, and so the scheme, really changed.
// Main thread only; the coordinator must outlive the root.
class KORVELThemedRoot final : public QWidget {
    Q_OBJECT

public:
    KORVELThemedRoot(KORVELAppearanceCoordinator& coordinator, bool drawsBackdrop, QWidget* content, QWidget* parent = nullptr);

    const KORVELTheme& theme() const { return theme_; }
    const KORVELTypography& typography() const { return typography_; }
    KORVELColorScheme colorScheme() const { return scheme_; }
    bool drawsBackdrop() const { return drawsBackdrop_; }
    QWidget* content() const { return content_; }
    // The skin title, " skin, ", the font size title and " font size".
    QString accessibilityValue() const;

    static KORVELColorScheme colorSchemeFor(KORVELInterfaceSkin skin);
    // The theme and typography of the nearest themed root above `widget`; outside every root the
    // standard theme of the light scheme and the standard typography.
    static KORVELTheme themeFor(const QWidget* widget);
    static KORVELTypography typographyFor(const QWidget* widget);
    // Tells the roots that `widget` paints all of its area opaque whenever it is painted, so a
    // root above it leaves that area out of its backdrop; `false` takes that back. A deleted
    // widget is forgotten by itself.
    static void setCoversBackdrop(QWidget& widget, bool covers);
    // `region` of `owner` less what such widgets inside it cover: where its backdrop shows.
    static QRegion uncoveredRegion(const QWidget& owner, const QRegion& region);

signals:
    // After the root applied a new theme or typography.
    void appearanceChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void reevaluate();
    static QPalette paletteFor(const KORVELTheme& theme, KORVELColorScheme scheme);

    KORVELAppearanceCoordinator& coordinator_;
    bool drawsBackdrop_;
    QWidget* content_;
    KORVELTheme theme_;
    KORVELTypography typography_;
    KORVELColorScheme scheme_ = KORVELColorScheme::light;
    std::optional<KORVELInterfaceSkin> appliedSkin_;
    std::optional<KORVELFontSize> appliedSize_;
};

}  // namespace korvel
