#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The companion character of a Session. `oska` speaks as the persona NYLA everywhere.
enum class KORVELCompanionCharacter { tarin, oska, korvel };

template <>
struct EnumCoding<KORVELCompanionCharacter> {
    using C = KORVELCompanionCharacter;
    static constexpr std::array<std::pair<C, std::string_view>, 3> cases{{{C::tarin, "tarin"}, {C::oska, "oska"}, {C::korvel, "korvel"}}};
};

// "TARIN", "NYLA", "KORVEL".
constexpr std::string_view displayName(KORVELCompanionCharacter character) {
    switch (character) {
        case KORVELCompanionCharacter::tarin: return "TARIN";
        case KORVELCompanionCharacter::oska: return "NYLA";
        case KORVELCompanionCharacter::korvel: return "KORVEL";
    }
    return {};
}

}  // namespace korvel
