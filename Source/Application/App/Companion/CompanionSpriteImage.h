#pragma once

#include <cstdint>
#include <vector>

namespace korvel {

// A decoded sprite sheet: rows from the top, `bytesPerRow` apart, four bytes a pixel in the order
// red, green, blue, alpha, with premultiplied alpha (no colour byte exceeds its alpha). Made once
// by a loader and then only read, through a shared pointer to const, from any thread; views wrap
// the bytes without copying them.
struct CompanionSpriteImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    std::vector<std::uint8_t> pixels;

    friend bool operator==(const CompanionSpriteImage&, const CompanionSpriteImage&) = default;
};

}  // namespace korvel
