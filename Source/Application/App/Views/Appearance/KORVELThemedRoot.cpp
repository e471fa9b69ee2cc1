/*
 * Keeps one widget's theme, typography, palette and body font in step with the appearance
 * coordinator, and paints the skin's backdrop behind its content. Both coordinator signals lead to
 * one pass that compares the current skin and font size with those last applied and stops when
 * neither differs. Painting leaves out regions that registered opaque descendants cover, using a
 * list shared by all roots. Descendants hold no theme of their own here: the static lookups climb
 * the parent chain to the nearest root and return copies.
 */
#include "Views/Appearance/KORVELThemedRoot.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <vector>

#include "Views/Appearance/KORVELThemeBackdrop.h"

namespace korvel {

namespace {
// The length is passed on because a string_view need not end in a null character.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }
}  // namespace

KORVELThemedRoot::KORVELThemedRoot(KORVELAppearanceCoordinator& coordinator, bool drawsBackdrop, QWidget* content, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), drawsBackdrop_(drawsBackdrop), content_(content) {
    setObjectName("korvel-themed-root");
    // Without a backdrop the root draws nothing of its own: what lies behind shows through.
    setAutoFillBackground(false);
    if (!drawsBackdrop_) setAttribute(Qt::WA_NoSystemBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (content_ != nullptr) layout->addWidget(content_);
    connect(&coordinator_, &KORVELAppearanceCoordinator::interfaceSkinChanged, this, [this] { reevaluate(); });
    connect(&coordinator_, &KORVELAppearanceCoordinator::fontSizeChanged, this, [this] { reevaluate(); });
    // The applied skin and size are still empty optionals here, which equal no value, so this
    // first pass applies everything. It must run after the layout is set up and before anyone
    // reads the theme.
    reevaluate();
}

KORVELColorScheme KORVELThemedRoot::colorSchemeFor(KORVELInterfaceSkin skin) {
    return skin == KORVELInterfaceSkin::techDark ? KORVELColorScheme::dark : KORVELColorScheme::light;
}

QString KORVELThemedRoot::accessibilityValue() const {
    return text(titleOf(coordinator_.interfaceSkin())) + " skin, " + text(titleOf(coordinator_.fontSize())) + " font size";
}

QPalette KORVELThemedRoot::paletteFor(const KORVELTheme& theme, KORVELColorScheme scheme) {
    // The standard skin starts from its own palette and keeps that palette's text colours. The
    // other skins start from a default QPalette and get their text colours in the loop below.
    QPalette palette = theme.skin == KORVELInterfaceSkin::standard ? KORVELTheme::standardPalette() : QPalette();
    const bool dark = scheme == KORVELColorScheme::dark;
    const QColor foreground = dark ? QColor(242, 236, 232) : QColor(28, 22, 20);
    // The same hue as the foreground but translucent: alpha 150 of 255 is about 59 percent, 140
    // about 55 percent. It serves disabled text and placeholders.
    const QColor quieter = dark ? QColor(242, 236, 232, 150) : QColor(28, 22, 20, 140);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, theme.canvas);
        palette.setColor(group, QPalette::Base, theme.raisedSurface);
        palette.setColor(group, QPalette::AlternateBase, theme.surface);
        palette.setColor(group, QPalette::Button, theme.surface);
        palette.setColor(group, QPalette::Highlight, theme.accent);
        palette.setColor(group, QPalette::Link, theme.accent);
        palette.setColor(group, QPalette::Mid, theme.border);
        if (theme.skin != KORVELInterfaceSkin::standard) {
            const QColor shown = group == QPalette::Disabled ? quieter : foreground;
            palette.setColor(group, QPalette::WindowText, shown);
            palette.setColor(group, QPalette::Text, shown);
            palette.setColor(group, QPalette::ButtonText, shown);
            palette.setColor(group, QPalette::PlaceholderText, quieter);
            palette.setColor(group, QPalette::HighlightedText, Qt::white);
        }
    }
    return palette;
}

void KORVELThemedRoot::reevaluate() {
    const KORVELInterfaceSkin skin = coordinator_.interfaceSkin();
    const KORVELFontSize size = coordinator_.fontSize();
    const bool skinChanged = appliedSkin_ != skin;
    const bool sizeChanged = appliedSize_ != size;
    if (!skinChanged && !sizeChanged) return;
    scheme_ = colorSchemeFor(skin);
    theme_ = KORVELTheme::resolve(skin, scheme_);
    typography_ = KORVELTypography{size, skin, KORVELTypography::shouldUseSpaceEraProportionalTypography(skin, scheme_)};
    // A change of font size alone leaves the palette as it is, which spares the descendants a
    // palette change.
    if (skinChanged) setPalette(paletteFor(theme_, scheme_));
    // An opaque canvas covers every pixel, so nothing needs clearing before it is drawn.
    if (drawsBackdrop_) setAttribute(Qt::WA_OpaquePaintEvent, theme_.canvas.alpha() == 255);
    setFont(typography_.font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::proportional));
    // Recorded before appearanceChanged goes out, so a slot that leads back here finds nothing
    // changed and the pass ends at once.
    appliedSkin_ = skin;
    appliedSize_ = size;
    setAccessibleDescription(accessibilityValue());
    update();
    emit appearanceChanged();
}

namespace {

// The widgets that paint their whole area opaque; few, so a plain list.
std::vector<QPointer<QWidget>>& backdropCovers() {
    static std::vector<QPointer<QWidget>> covers;
    return covers;
}

}  // namespace

void KORVELThemedRoot::setCoversBackdrop(QWidget& widget, bool covers) {
    auto& list = backdropCovers();
    // Removing any earlier entry first keeps a widget in the list at most once however often it is
    // registered, and drops entries whose widgets were deleted.
    std::erase_if(list, [&](const QPointer<QWidget>& cover) { return cover.isNull() || cover.data() == &widget; });
    if (covers) list.emplace_back(&widget);
}

QRegion KORVELThemedRoot::uncoveredRegion(const QWidget& owner, const QRegion& region) {
    QRegion area = region;
    for (const QPointer<QWidget>& cover : backdropCovers()) {
        // isAncestorOf holds only within one window, so the climb below is sure to reach the owner
        // before running out of parents. The owner itself never counts as its own cover.
        if (cover.isNull() || !cover->isVisible() || !owner.isAncestorOf(cover)) continue;
        // Only as much of it as its parents let show.
        QRect shown = cover->rect();
        // Each step moves the rectangle into the parent's coordinates and clips it there. A 100x50
        // cover at (10, 20) in an 80x60 parent is cut to 70x40; with that parent at (5, 5) in the
        // owner it ends as 70x40 at (15, 25).
        for (const QWidget* at = cover; at != &owner; at = at->parentWidget()) {
            shown.translate(at->pos());
            shown &= at->parentWidget()->rect();
        }
        area -= shown;
    }
    return area;
}

void KORVELThemedRoot::paintEvent(QPaintEvent* event) {
    if (!drawsBackdrop_) return;
    // The areas that a descendant paints over opaque anyway are left out.
    const QRegion area = uncoveredRegion(*this, event->region());
    if (area.isEmpty()) return;
    QPainter painter(this);
    painter.setClipRegion(area);
    // The full rect is passed even for a partial repaint, so the drawing keeps its place and
    // scale; the clip alone limits what is touched.
    KORVELThemeBackdrop::paint(painter, rect(), theme_);
}

KORVELTheme KORVELThemedRoot::themeFor(const QWidget* widget) {
    // The search starts at the widget itself, so a root passed in answers with its own theme.
    for (const QWidget* at = widget; at != nullptr; at = at->parentWidget()) {
        if (const auto* root = qobject_cast<const KORVELThemedRoot*>(at)) return root->theme();
    }
    return KORVELTheme::fallback();
}

KORVELTypography KORVELThemedRoot::typographyFor(const QWidget* widget) {
    for (const QWidget* at = widget; at != nullptr; at = at->parentWidget()) {
        if (const auto* root = qobject_cast<const KORVELThemedRoot*>(at)) return root->typography();
    }
    return KORVELTypography{};
}

}  // namespace korvel
