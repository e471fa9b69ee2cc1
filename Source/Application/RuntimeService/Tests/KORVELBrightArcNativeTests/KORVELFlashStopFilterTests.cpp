#include <gtest/gtest.h>

#include "KORVELBrightArcNative/KORVELFlashStopFilter.h"

using namespace korvel::brightarc;

namespace {

struct Step {
    std::string text;
    bool final;
    std::string released;
};

void run(const std::vector<std::string>& stops, const std::vector<Step>& steps, bool stopsAtEnd) {
    KORVELFlashStopFilter filter(stops);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(filter.append(steps[i].text, steps[i].final), steps[i].released) << "step " << i;
    }
    EXPECT_EQ(filter.stopped(), stopsAtEnd);
}

TEST(KORVELFlashStopFilterTests, ReleasesWhatCannotStartAStopAndCutsAtTheFirstMatch) {
    // The longer of two stops completing on one byte cuts earlier.
    run({"ab", "b"}, {{"xab", false, "x"}, {"more", false, ""}}, true);
    run({"b", "ab"}, {{"xab", false, "x"}}, true);
    // A stop split over chunks: its start is held back, then the rest of the chunk is dropped.
    run({"end"}, {{"fooe", false, "foo"}, {"n", false, ""}, {"dxyz", false, ""}, {"after", true, ""}}, true);
    // A held-back start that does not continue is released with the final text.
    run({"end"}, {{"fooe", false, "foo"}, {"x", true, "ex"}}, false);
    run({"end"}, {{"e", false, ""}, {"ex", false, "eex"}}, false);
    // The failure table: "aab" inside "aaab" still matches, cutting after the first "a".
    run({"aab"}, {{"aa", false, ""}, {"ab!", false, "a"}}, true);
    run({"abab"}, {{"abababx", false, ""}}, true);
    // Without patterns (or with only an empty one) text passes unchanged, also after `final`.
    run({}, {{"abc", false, "abc"}, {"d", true, "d"}, {"e", false, "e"}}, false);
    run({""}, {{"abc", true, "abc"}, {"d", false, "d"}}, false);
    // A stop cutting a character leaves its broken start replaced.
    run({"\xA9"}, {{"caf\xC3\xA9!", false, "caf\xEF\xBF\xBD"}}, true);
    run({"é!"}, {{"caf", false, "caf"}, {"é", false, ""}, {"é!", false, "é"}}, true);
}

TEST(KORVELFlashStopFilterTests, PatternsBuildTheFailureTable) {
    EXPECT_EQ(KORVELFlashStopFilter::Pattern("aabaaab").prefix, (std::vector<std::size_t>{0, 1, 0, 1, 2, 2, 3}));
    EXPECT_EQ(KORVELFlashStopFilter::Pattern("abcab").prefix, (std::vector<std::size_t>{0, 0, 0, 1, 2}));
    KORVELFlashStopFilter::Pattern pattern("aab");
    std::string matches;
    for (const char byte : std::string("aaabaab")) matches += pattern.consume(byte) ? '1' : '0';
    EXPECT_EQ(matches, "0001001");
}

}  // namespace
