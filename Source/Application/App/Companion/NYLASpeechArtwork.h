#pragma once

#include <compare>
#include <string_view>
#include <variant>

#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionTarinOutfit.h"

namespace korvel {

// The art a speaking companion shows: `oska` in a dress colour or `tarin` in an outfit. Equal
// when the character and the look are.
struct NYLASpeechArtwork {
    std::variant<CompanionDressColour, CompanionTarinOutfit> look;

    static NYLASpeechArtwork nyla(CompanionDressColour colour) { return {colour}; }
    static NYLASpeechArtwork tarin(CompanionTarinOutfit outfit) { return {outfit}; }

    bool isTarin() const { return std::holds_alternative<CompanionTarinOutfit>(look); }
    // What the names of its layers begin with.
    std::string_view prefix() const { return isTarin() ? "tarin" : "nyla"; }

    friend auto operator<=>(const NYLASpeechArtwork&, const NYLASpeechArtwork&) = default;
    friend bool operator==(const NYLASpeechArtwork&, const NYLASpeechArtwork&) = default;
};

}  // namespace korvel
