#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The companion's animations; each is one row of its sprite sheet.
enum class CompanionAnimation { idle, runningRight, runningLeft, waving, jumping, failed, waiting, working, review };

template <>
struct EnumCoding<CompanionAnimation> {
    using A = CompanionAnimation;
    static constexpr std::array<std::pair<A, std::string_view>, 9> cases{{
        {A::idle, "idle"},
        {A::runningRight, "runningRight"},
        {A::runningLeft, "runningLeft"},
        {A::waving, "waving"},
        {A::jumping, "jumping"},
        {A::failed, "failed"},
        {A::waiting, "waiting"},
        {A::working, "working"},
        {A::review, "review"},
    }};
};

}  // namespace korvel
