#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The companion's animations; each is one row of its sprite sheet.
enum class CompanionAnimation { idle, runningRight, runningLeft, waving, jumping, failed, waiting, working, review };

namespace CompanionAnimations {

// Every animation, in sheet-row order.
inline constexpr std::array<CompanionAnimation, 9> allCases{
    CompanionAnimation::idle,    CompanionAnimation::runningRight, CompanionAnimation::runningLeft,
    CompanionAnimation::waving,  CompanionAnimation::jumping,      CompanionAnimation::failed,
    CompanionAnimation::waiting, CompanionAnimation::working,      CompanionAnimation::review};

}  // namespace CompanionAnimations

// True for the animations that run on for as long as they stay selected; the others are one pass.
constexpr bool loopsWhileActive(CompanionAnimation animation) {
    return animation == CompanionAnimation::waiting || animation == CompanionAnimation::working;
}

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
