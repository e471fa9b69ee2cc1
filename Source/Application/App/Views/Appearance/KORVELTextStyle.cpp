/*
 * Turns the application's weight names into Qt weights, builds the general font at a given size,
 * and answers whether the display face is installed from a cached lookup.
 */
#include "Views/Appearance/KORVELTextStyle.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include <optional>

namespace korvel {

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

bool hasSpaceEraFontFace() {
    static std::optional<bool> known;
    static QGuiApplication* watched = nullptr;
    // Without an application object there is no signal to clear the cache, so the lookup is made
    // afresh.
    if (qGuiApp == nullptr) return QFontDatabase::hasFamily(spaceEraFontFamily);
    // Runs once per application object: it drops the answer kept for an earlier one and connects
    // to the new one, so connections do not pile up.
    if (watched != qGuiApp) {
        watched = qGuiApp;
        known.reset();
        QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, [] { known.reset(); });
    }
    if (!known) known = QFontDatabase::hasFamily(spaceEraFontFamily);
    return *known;
}

QFont generalFontAt(double pointSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(pointSize);
    font.setWeight(QFont::Normal);
    return font;
}

}  // namespace korvel
