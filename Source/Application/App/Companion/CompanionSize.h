#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// How large a companion character's desktop window is drawn. Stored by its raw value.
enum class CompanionSize { compact, standard, large };

template <>
struct EnumCoding<CompanionSize> {
    using S = CompanionSize;
    static constexpr std::array<std::pair<S, std::string_view>, 3> cases{{{S::compact, "compact"}, {S::standard, "standard"}, {S::large, "large"}}};
};

}  // namespace korvel
