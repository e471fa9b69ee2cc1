#pragma once

#include <string_view>

#include "Companion/CompanionCharacter.h"

namespace korvel {

// A mouth shape; the raw values are the enumeration's order.
enum class NYLAMouthShape { closed = 0, slightlyOpen = 1, openAh = 2, wideEe = 3, roundedOh = 4, roundedOo = 5, teethFv = 6, tongueL = 7 };

namespace NYLAMouthShapes {

// The opening a shape stands for, 0 (closed) to 1 (widest).
double aperture(NYLAMouthShape shape);

// The shape of one user-perceived character: only the one-scalar lower-case letters of the table
// have their own; anything else ("é", "e\u0301", "A") is `slightlyOpen`.
NYLAMouthShape letter(std::string_view character);

// The shape of a phoneme symbol, matched whole, byte for byte, after lower-casing and trimming
// white space; an unknown symbol is `slightlyOpen`.
NYLAMouthShape phoneme(std::string_view symbol);

}  // namespace NYLAMouthShapes

// Whether the character moves its mouth while the Reader speaks: `oska` and `tarin`.
constexpr bool supportsSpeechAnimation(CompanionCharacter character) {
    return character == CompanionCharacter::oska || character == CompanionCharacter::tarin;
}

}  // namespace korvel
