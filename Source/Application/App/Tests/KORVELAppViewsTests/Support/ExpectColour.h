#pragma once

#include <gtest/gtest.h>

#include <QColor>

namespace korvel::test {

// A colour's channels as fractions, within what 8-bit storage rounds away.
inline void expectColour(const QColor& colour, double red, double green, double blue, double alpha = 1.0) {
    EXPECT_NEAR(colour.redF(), red, 0.002);
    EXPECT_NEAR(colour.greenF(), green, 0.002);
    EXPECT_NEAR(colour.blueF(), blue, 0.002);
    EXPECT_NEAR(colour.alphaF(), alpha, 0.005);
}

}  // namespace korvel::test
