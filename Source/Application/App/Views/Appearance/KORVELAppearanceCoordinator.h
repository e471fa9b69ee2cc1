#pragma once

#include <QObject>

#include <memory>

#include "Appearance/KORVELAppearanceValues.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// The application's one appearance choice: the interface skin and the font size, kept in the
// user defaults under "KORVELSelectedSkinID" and "KORVELFontSizeID". Every assignment writes its
// key; only a real change emits that property's signal, once. A write the defaults refuse keeps
// the new value in memory and is logged, never thrown into a view. Main thread only.
class KORVELAppearanceCoordinator final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* skinKey = "KORVELSelectedSkinID";
    static constexpr const char* fontSizeKey = "KORVELFontSizeID";

    // Reads both keys: older and unknown skin ids are mapped and written back; an unknown font
    // size reads as `standard` and stays as stored. Absent keys stay absent.
    explicit KORVELAppearanceCoordinator(std::shared_ptr<UserDefaults> defaults, QObject* parent = nullptr);

    KORVELInterfaceSkin interfaceSkin() const { return interfaceSkin_; }
    KORVELFontSize fontSize() const { return fontSize_; }
    void setInterfaceSkin(KORVELInterfaceSkin skin);
    void setFontSize(KORVELFontSize size);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

signals:
    void interfaceSkinChanged();
    void fontSizeChanged();

private:
    void write(const char* key, std::string_view value);

    std::shared_ptr<UserDefaults> defaults_;
    KORVELInterfaceSkin interfaceSkin_ = KORVELInterfaceSkin::standard;
    KORVELFontSize fontSize_ = KORVELFontSize::standard;
};

}  // namespace korvel
