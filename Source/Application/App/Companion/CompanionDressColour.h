#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The dress colour the user chose for the companion; only `oska` wears it.
enum class CompanionDressColour { red, black, blue, pink };

template <>
struct EnumCoding<CompanionDressColour> {
    using C = CompanionDressColour;
    static constexpr std::array<std::pair<C, std::string_view>, 4> cases{
        {{C::red, "red"}, {C::black, "black"}, {C::blue, "blue"}, {C::pink, "pink"}}};
};

}  // namespace korvel
