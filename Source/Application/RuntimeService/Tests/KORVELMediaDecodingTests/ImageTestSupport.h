#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "KORVELMediaDecoding/Image.h"
#include "KORVELMediaFixtures/MediaFixtures.h"

namespace korvel::media::test {

// The rendered RGBA bytes of an image.
inline Bytes pixelBytes(const Image& image) {
    const mx::Array pixels = image.pixels();
    const auto* data = pixels.data<std::uint8_t>();
    return Bytes(data, data + pixels.nbytes());
}

inline std::int64_t pixelWidth(const Image& image) { return image.pixels().shape(1); }
inline std::int64_t pixelHeight(const Image& image) { return image.pixels().shape(0); }

struct Difference {
    int largest = 0;             // the largest difference of one value
    std::size_t differing = 0;   // values that differ at all
    std::size_t count = 0;       // values compared
    bool sameSize = false;
};

inline Difference difference(const Bytes& a, const Bytes& b) {
    Difference d;
    d.sameSize = a.size() == b.size();
    d.count = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < d.count; ++i) {
        const int delta = std::abs(int{a[i]} - int{b[i]});
        if (delta > 0) ++d.differing;
        d.largest = std::max(d.largest, delta);
    }
    return d;
}

// The RGBA pixel at column x, row y (row 0 the top).
inline std::array<std::uint8_t, 4> pixelAt(const Bytes& rgba, std::int64_t width, std::int64_t x, std::int64_t y) {
    const std::size_t at = static_cast<std::size_t>((y * width + x) * 4);
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

}  // namespace korvel::media::test
