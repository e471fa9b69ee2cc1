#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The dress colour the user chose for the companion; only `oska` wears it. Iterated in
// declaration order.
enum class CompanionDressColour { red, black, blue, pink };

template <>
struct EnumCoding<CompanionDressColour> {
    using C = CompanionDressColour;
    static constexpr std::array<std::pair<C, std::string_view>, 4> cases{
        {{C::red, "red"}, {C::black, "black"}, {C::blue, "blue"}, {C::pink, "pink"}}};
};

// The sprite resource of the colour: "OSKA" for blue, the artwork's own colour, otherwise "OSKA-"
// and the raw value with a capital first letter ("OSKA-Red").
std::string resourceName(CompanionDressColour colour);

}  // namespace korvel
