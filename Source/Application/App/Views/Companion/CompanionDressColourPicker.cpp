/*
 * Fills the swatch picker with one swatch per dress colour, where the index exchanged with the
 * picker is a position in the enum's case list, so choices() must keep that order.
 */
#include "Views/Companion/CompanionDressColourPicker.h"

#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionPreferences.h"
#include "Views/Shell/QtText.h"

namespace korvel {

namespace {

using Colour = CompanionDressColour;
constexpr auto& colours = EnumCoding<Colour>::cases;

QColor colourOf(Colour colour) {
    switch (colour) {
        case Colour::red: return swatchColour(0.78, 0.06, 0.12);
        case Colour::black: return swatchColour(0.12, 0.12, 0.12);
        case Colour::blue: return swatchColour(0.02, 0.30, 0.78);
        case Colour::pink: return swatchColour(1.0, 0.38, 0.65);
    }
    // Reached only by a value outside the enum; the result is an invalid QColor.
    return {};
}

std::vector<CompanionSwatchPicker::Swatch> choices() {
    std::vector<CompanionSwatchPicker::Swatch> all;
    for (const auto& [colour, raw] : colours) {
        const QString caption = capitalised(raw);
        // Pink is the lightest swatch and gets black where the others get white, for contrast.
        all.push_back({colourOf(colour), caption, colour == Colour::pink ? QColor(Qt::black) : QColor(Qt::white),
                       "Set " + qt(displayName(CompanionCharacter::oska)) + "\u2019s dress to " + qt(raw).toLower(), caption + " dress",
                       "companion-dress-" + qt(raw)});
    }
    return all;
}

}  // namespace

// Both lambdas keep a reference to the preferences, which must therefore outlive the picker.
CompanionDressColourPicker::CompanionDressColourPicker(CompanionPreferences& preferences, QWidget* parent)
    : CompanionSwatchPicker(
          preferences, "companion-dress-colour", tr("Dress colour"), choices(),
          [&preferences] { return caseIndex(preferences.dressColour(CompanionCharacter::oska)); },
          [&preferences](std::size_t index) { preferences.setDressColour(colours[index].first, CompanionCharacter::oska); }, parent) {}

}  // namespace korvel
