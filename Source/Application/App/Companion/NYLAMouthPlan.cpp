/*
 * Reduces a word to a few mouth shapes and a speaking time, which depends on the letter count and
 * the rate.
 */
#include "Companion/NYLAMouthPlan.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

NYLAMouthPlan NYLAMouthPlan::word(std::string_view word, float rate) {
    // A letter is a user-perceived character whose first scalar is a Unicode letter.
    std::vector<std::string> letters;
    // The clusters are views into the temporary lower-cased text, so the letters are copied into
    // strings that outlive it.
    unicode::forEachGrapheme(unicode::lowercased(word), [&](std::string_view cluster) {
        std::size_t offset = 0;
        if (!cluster.empty() && unicode::isLetter(unicode::decodeNext(cluster, offset))) letters.emplace_back(cluster);
    });
    const std::size_t n = letters.size();
    if (n == 0) return {{NYLAMouthShape::closed}, 0.05};

    const std::size_t samples = n == 1 ? 2 : std::min<std::size_t>(n, 3);
    NYLAMouthPlan plan;
    plan.shapes.push_back(NYLAMouthShape::closed);
    for (std::size_t i = 0; i < samples; ++i) {
        // Samples evenly from the first letter: five letters give the indices 0, 1 and 3, and a
        // single letter is taken twice.
        plan.shapes.push_back(NYLAMouthShapes::letter(letters[std::min(n * i / samples, n - 1)]));
    }
    plan.shapes.push_back(NYLAMouthShape::closed);

    const double speed = 2 * static_cast<double>(rate);
    // The negated test sends a NaN rate to 0.55 as well. At rate 0.5 five letters last (0.175 +
    // 0.11) / 1 = 0.285 s.
    const double factor = !(speed >= 0.55) ? 0.55 : std::min(speed, 1.8);
    plan.duration = std::clamp((0.035 * static_cast<double>(n) + 0.11) / factor, 0.14, 0.68);
    return plan;
}

}  // namespace korvel
