/*
 * Supplies the swatch picker with the outfits in their enumeration order and with two functions
 * that read and write the preference by position in that order.
 */
#include "Views/Companion/CompanionTarinOutfitPicker.h"

#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Views/Shell/QtText.h"

namespace korvel {

namespace {

using Outfit = CompanionTarinOutfit;
constexpr auto& outfits = EnumCoding<Outfit>::cases;

std::vector<CompanionSwatchPicker::Swatch> choices() {
    std::vector<CompanionSwatchPicker::Swatch> all;
    // The swatches follow the order of `outfits`, so a swatch's index is also the index of its
    // outfit.
    for (const auto& [outfit, raw] : outfits) {
        const QString caption = capitalised(raw);
        // Everything but white takes the black look; the check mark gets the opposite colour so
        // that it stands out.
        const bool white = outfit == Outfit::white;
        all.push_back({white ? swatchColour(0.96, 0.96, 0.96) : swatchColour(0.12, 0.12, 0.12), caption,
                       white ? QColor(Qt::black) : QColor(Qt::white),
                       white ? "White shirt and trousers with a black belt" : "Black shirt and trousers", caption + " outfit",
                       "companion-tarin-outfit-" + qt(raw)});
    }
    return all;
}

}  // namespace

// The two lambdas are inverses: caseIndex() turns the stored outfit into a position, and `outfits`
// turns a position back into an outfit.
CompanionTarinOutfitPicker::CompanionTarinOutfitPicker(CompanionPreferences& preferences, QWidget* parent)
    : CompanionSwatchPicker(
          preferences, "companion-tarin-outfit", tr("Outfit"), choices(),
          [&preferences] { return caseIndex(preferences.tarinOutfit(CompanionCharacter::tarin)); },
          [&preferences](std::size_t index) { preferences.setTarinOutfit(outfits[index].first, CompanionCharacter::tarin); }, parent) {}

}  // namespace korvel
