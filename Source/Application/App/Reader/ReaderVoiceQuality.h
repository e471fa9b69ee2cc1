#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// How good a synthesiser voice sounds. The declaration order is the ranking: `premium` first.
enum class ReaderVoiceQuality { premium, enhanced, standard };

template <>
struct EnumCoding<ReaderVoiceQuality> {
    using Q = ReaderVoiceQuality;
    static constexpr std::array<std::pair<Q, std::string_view>, 3> cases{{
        {Q::premium, "premium"},
        {Q::enhanced, "enhanced"},
        {Q::standard, "standard"},
    }};
};

}  // namespace korvel
