/*
 * Maps the appearance enums to raw values, titles and a font scale, and maps raw values back to
 * cases. The reverse lookups walk the arrays of all cases and compare with rawValueOf, so each raw
 * value is spelled in one place. A new case needs its entry both in the switches and in its array:
 * without the array entry its own raw value reads back as none.
 */
#include "Appearance/KORVELAppearanceValues.h"

namespace korvel {

std::string_view rawValueOf(KORVELInterfaceSkin skin) {
    switch (skin) {
        case KORVELInterfaceSkin::standard: return "standard";
        case KORVELInterfaceSkin::techDark: return "tech-dark";
        case KORVELInterfaceSkin::techLight: return "tech-light";
    }
    // Reached only by a value outside the named cases, such as a cast integer.
    return "standard";
}

std::string_view rawValueOf(KORVELFontSize size) {
    switch (size) {
        case KORVELFontSize::small: return "small";
        case KORVELFontSize::standard: return "standard";
        case KORVELFontSize::large: return "large";
        case KORVELFontSize::extraLarge: return "extra-large";
    }
    return "standard";
}

// Capitalised, unlike the raw values of skin and font size, and the lookup compares exactly:
// "Dark" gives dark, "dark" gives none.
std::string_view rawValueOf(KORVELColorMode mode) {
    switch (mode) {
        case KORVELColorMode::system: return "System";
        case KORVELColorMode::light: return "Light";
        case KORVELColorMode::dark: return "Dark";
    }
    return "System";
}

std::string_view titleOf(KORVELInterfaceSkin skin) {
    switch (skin) {
        case KORVELInterfaceSkin::standard: return "Standard";
        case KORVELInterfaceSkin::techDark: return "Tech-Dark";
        case KORVELInterfaceSkin::techLight: return "Tech-Light";
    }
    return "Standard";
}

std::string_view titleOf(KORVELFontSize size) {
    switch (size) {
        case KORVELFontSize::small: return "Small";
        case KORVELFontSize::standard: return "Standard";
        case KORVELFontSize::large: return "Large";
        case KORVELFontSize::extraLarge: return "Extra Large";
    }
    return "Standard";
}

// A multiplier around 1.0: a 20-point text becomes 18 points for small and 26 for extraLarge.
double scaleFactorOf(KORVELFontSize size) {
    switch (size) {
        case KORVELFontSize::small: return 0.9;
        case KORVELFontSize::standard: return 1.0;
        case KORVELFontSize::large: return 1.15;
        case KORVELFontSize::extraLarge: return 1.3;
    }
    return 1.0;
}

// Titles are not accepted: "tech-dark" is found, "Tech-Dark" gives none.
std::optional<KORVELInterfaceSkin> interfaceSkinFromRaw(std::string_view raw) {
    for (auto skin : allInterfaceSkins) {
        if (rawValueOf(skin) == raw) return skin;
    }
    return std::nullopt;
}

std::optional<KORVELFontSize> fontSizeFromRaw(std::string_view raw) {
    for (auto size : allFontSizes) {
        if (rawValueOf(size) == raw) return size;
    }
    return std::nullopt;
}

std::optional<KORVELColorMode> colorModeFromRaw(std::string_view raw) {
    for (auto mode : allColorModes) {
        if (rawValueOf(mode) == raw) return mode;
    }
    return std::nullopt;
}

}  // namespace korvel
