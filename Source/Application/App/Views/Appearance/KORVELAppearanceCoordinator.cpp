/*
 * Loads the skin and font size once at construction, then keeps memory, stored defaults and
 * listeners in step through the two setters. All writes pass through write(), which turns a
 * failure into a log entry.
 */
#include "Views/Appearance/KORVELAppearanceCoordinator.h"

#include <string>

#include "KORVELPlatform/Logger.h"

namespace korvel {

namespace {

const Logger& logger() {
    static const Logger log("Appearance");
    return log;
}

// Older releases stored two skins under other ids.
KORVELInterfaceSkin skinForStoredID(std::string_view stored) {
    if (stored == "hi-tech-space") return KORVELInterfaceSkin::techDark;
    if (stored == "business-office") return KORVELInterfaceSkin::standard;
    return interfaceSkinFromRaw(stored).value_or(KORVELInterfaceSkin::standard);
}

}  // namespace

KORVELAppearanceCoordinator::KORVELAppearanceCoordinator(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    if (const auto stored = defaults_->text(skinKey)) {
        interfaceSkin_ = skinForStoredID(*stored);
        // Writes only when the stored id differs from the current one for that skin, so a normal
        // start leaves the key untouched.
        if (*stored != rawValueOf(interfaceSkin_)) write(skinKey, rawValueOf(interfaceSkin_));
    }
    if (const auto stored = defaults_->text(fontSizeKey)) {
        fontSize_ = fontSizeFromRaw(*stored).value_or(KORVELFontSize::standard);
    }
}

void KORVELAppearanceCoordinator::write(const char* key, std::string_view value) {
    try {
        defaults_->setText(key, value);
    } catch (const std::exception& error) {
        logger().error(std::string("An appearance setting could not be saved: ") + error.what());
    }
}

void KORVELAppearanceCoordinator::setInterfaceSkin(KORVELInterfaceSkin skin) {
    if (skin == interfaceSkin_) {
        // An unchanged value is still stored, since the key may be absent or an earlier write may
        // have failed.
        write(skinKey, rawValueOf(skin));
        return;
    }
    // Set before the signal, so that slots reading interfaceSkin() get the new skin.
    interfaceSkin_ = skin;
    write(skinKey, rawValueOf(skin));
    emit interfaceSkinChanged();
}

void KORVELAppearanceCoordinator::setFontSize(KORVELFontSize size) {
    if (size == fontSize_) {
        // Also replaces an unknown stored size, which was read as standard, once standard is
        // chosen.
        write(fontSizeKey, rawValueOf(size));
        return;
    }
    fontSize_ = size;
    write(fontSizeKey, rawValueOf(size));
    emit fontSizeChanged();
}

}  // namespace korvel
