#include "Views/Appearance/KORVELTypography.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include <optional>

namespace korvel {

namespace {

// Asking the font database resolves aliases through fontconfig, too slow for every refresh of a
// view; the answer is kept until the application's fonts change.
bool hasSpaceEraFace() {
    static std::optional<bool> known;
    static QGuiApplication* watched = nullptr;
    if (qGuiApp == nullptr) return QFontDatabase::hasFamily(KORVELTypography::spaceEraFamily);
    if (watched != qGuiApp) {
        watched = qGuiApp;
        known.reset();
        QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, [] { known.reset(); });
    }
    if (!known) known = QFontDatabase::hasFamily(KORVELTypography::spaceEraFamily);
    return *known;
}

QFont generalFont(double pointSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(pointSize);
    font.setWeight(QFont::Normal);
    return font;
}

QFont fixedFont(double pointSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(pointSize);
    font.setWeight(QFont::Normal);
    return font;
}

// The style's own font at a size: headlines are bold.
QFont preferredFont(KORVELTextStyle style, double pointSize) {
    QFont font = generalFont(pointSize);
    if (style == KORVELTextStyle::headline) font.setWeight(QFont::Bold);
    return font;
}

}  // namespace

QFont::Weight qtWeight(KORVELFontWeight weight) {
    switch (weight) {
        case KORVELFontWeight::ultraLight: return QFont::ExtraLight;
        case KORVELFontWeight::light: return QFont::Light;
        case KORVELFontWeight::regular: return QFont::Normal;
        case KORVELFontWeight::medium: return QFont::Medium;
        case KORVELFontWeight::semibold: return QFont::DemiBold;
        case KORVELFontWeight::bold: return QFont::Bold;
        case KORVELFontWeight::heavy: return QFont::ExtraBold;
    }
    return QFont::Normal;
}

bool KORVELTypography::shouldUseSpaceEraProportionalTypography(KORVELInterfaceSkin skin, KORVELColorScheme scheme) {
    if (skin != KORVELInterfaceSkin::standard) return true;
    return scheme == KORVELColorScheme::light;
}

double KORVELTypography::basePointSize(KORVELTextStyle style) {
    switch (style) {
        case KORVELTextStyle::largeTitle: return 26;
        case KORVELTextStyle::title: return 22;
        case KORVELTextStyle::title2: return 17;
        case KORVELTextStyle::title3: return 15;
        case KORVELTextStyle::headline: return 13;
        case KORVELTextStyle::subheadline: return 11;
        case KORVELTextStyle::body: return 13;
        case KORVELTextStyle::callout: return 12;
        case KORVELTextStyle::footnote: return 10;
        case KORVELTextStyle::caption: return 10;
        case KORVELTextStyle::caption2: return 10;
    }
    return 13;
}

double KORVELTypography::scaledPointSize(KORVELTextStyle style) const { return basePointSize(style) * scaleFactorOf(size); }

QFont KORVELTypography::font(KORVELTextStyle style, std::optional<KORVELFontWeight> weight, KORVELFontVariant variant) const {
    const double pointSize = scaledPointSize(style);
    QFont result;
    if (variant == KORVELFontVariant::monospaced) {
        result = fixedFont(pointSize);
        if (style == KORVELTextStyle::headline) result.setWeight(QFont::Bold);
    } else if (usesSpaceEraProportionalTypography && variant == KORVELFontVariant::proportional && hasSpaceEraFace()) {
        result = QFont(spaceEraFamily);
        result.setPointSizeF(pointSize);
        if (style == KORVELTextStyle::headline) result.setWeight(QFont::Bold);
    } else {
        result = preferredFont(style, pointSize);
    }
    if (weight) result.setWeight(qtWeight(*weight));
    return result;
}

QFont KORVELTypography::nativeFont(KORVELTextStyle style, KORVELFontVariant variant) const {
    const double pointSize = scaledPointSize(style);
    if (variant != KORVELFontVariant::proportional) return fixedFont(pointSize);
    if (usesSpaceEraProportionalTypography && hasSpaceEraFace()) {
        QFont result(spaceEraFamily);
        result.setPointSizeF(pointSize);
        return result;
    }
    return preferredFont(style, pointSize);
}

}  // namespace korvel
