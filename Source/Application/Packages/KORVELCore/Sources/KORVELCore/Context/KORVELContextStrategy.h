#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// How much of the Session a request transmits. The context builder gives each case its effect.
enum class KORVELContextStrategy { noMemory, fullContext, recentTurns, summaryPlusRecent };

template <>
struct EnumCoding<KORVELContextStrategy> {
    using S = KORVELContextStrategy;
    // Also the order the composer offers them in.
    static constexpr std::array<std::pair<S, std::string_view>, 4> cases{{
        {S::noMemory, "noMemory"},
        {S::fullContext, "fullContext"},
        {S::recentTurns, "recentTurns"},
        {S::summaryPlusRecent, "summaryPlusRecent"},
    }};
};

inline constexpr std::array<KORVELContextStrategy, 4> allContextStrategies{
    KORVELContextStrategy::noMemory, KORVELContextStrategy::fullContext, KORVELContextStrategy::recentTurns,
    KORVELContextStrategy::summaryPlusRecent};

}  // namespace korvel
