#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace korvel {

// The interface skin the user chose. Stored by its raw value; `title` names it everywhere.
enum class KORVELInterfaceSkin { standard, techDark, techLight };
// The font size the user chose, with the scale factor the typography applies.
enum class KORVELFontSize { small, standard, large, extraLarge };
// A window's colour mode, for the window appearance bridge.
enum class KORVELColorMode { system, light, dark };
// The colour scheme a theme is resolved for; the skin decides it for every window.
enum class KORVELColorScheme { light, dark };

inline constexpr std::array<KORVELInterfaceSkin, 3> allInterfaceSkins{KORVELInterfaceSkin::standard, KORVELInterfaceSkin::techDark,
                                                                      KORVELInterfaceSkin::techLight};
inline constexpr std::array<KORVELFontSize, 4> allFontSizes{KORVELFontSize::small, KORVELFontSize::standard, KORVELFontSize::large,
                                                            KORVELFontSize::extraLarge};
inline constexpr std::array<KORVELColorMode, 3> allColorModes{KORVELColorMode::system, KORVELColorMode::light, KORVELColorMode::dark};

std::string_view rawValueOf(KORVELInterfaceSkin skin);
std::string_view rawValueOf(KORVELFontSize size);
std::string_view rawValueOf(KORVELColorMode mode);
std::string_view titleOf(KORVELInterfaceSkin skin);
std::string_view titleOf(KORVELFontSize size);
double scaleFactorOf(KORVELFontSize size);

// The case with exactly this raw value (case-sensitive), or none.
std::optional<KORVELInterfaceSkin> interfaceSkinFromRaw(std::string_view raw);
std::optional<KORVELFontSize> fontSizeFromRaw(std::string_view raw);
std::optional<KORVELColorMode> colorModeFromRaw(std::string_view raw);

}  // namespace korvel
