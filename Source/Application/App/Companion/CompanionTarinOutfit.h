#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The outfit the user chose for `tarin`; no other character wears it.
enum class CompanionTarinOutfit { black, white };

template <>
struct EnumCoding<CompanionTarinOutfit> {
    using O = CompanionTarinOutfit;
    static constexpr std::array<std::pair<O, std::string_view>, 2> cases{{{O::black, "black"}, {O::white, "white"}}};
};

}  // namespace korvel
