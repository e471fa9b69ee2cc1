#pragma once

#include <string_view>
#include <vector>

#include "Companion/NYLAMouthShape.h"

namespace korvel {

// The mouth shapes of one spoken word, in speaking order, over `duration` seconds.
struct NYLAMouthPlan {
    std::vector<NYLAMouthShape> shapes;
    double duration = 0;

    friend bool operator==(const NYLAMouthPlan&, const NYLAMouthPlan&) = default;

    // Closed, up to three sampled letters of the word, closed; 0.14…0.68 s at the reader's rate
    // (0.5 is normal speed). A word without letters is [closed] for 0.05 s.
    static NYLAMouthPlan word(std::string_view word, float rate);
};

}  // namespace korvel
