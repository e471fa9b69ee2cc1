#pragma once

#include <cstdint>
#include <vector>

#include "KORVELArray/Array.h"

namespace korvel::media::detail {

// Shrinks a picture that arrives one row at a time, top to bottom, by area averaging: each output
// pixel is the mean of the source area it covers, edge pixels weighted by the part that falls
// inside. Colours are averaged premultiplied by their alpha. Holds two output rows of sums and the
// output pixels, never the source picture. One picture per reducer; not shared between threads.
class AreaReducer final {
public:
    // The output may not be larger than the source on either side (both at least 1).
    AreaReducer(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t width, std::int64_t height);
    AreaReducer(const AreaReducer&) = delete;
    AreaReducer& operator=(const AreaReducer&) = delete;

    // The next source row: sourceWidth RGBA pixels, straight alpha. Extra rows are ignored.
    void addRow(const std::uint8_t* rgba);
    // Source rows taken so far.
    std::int64_t rowsAdded() const { return sourceRow_; }
    // The output [height, width, 4] once every source row was added (rows never added stay
    // transparent black).
    mx::Array finish();

private:
    // Where a source column lands: the first output column and the part of its weight (out of
    // `width_`) given to it; the rest goes to the next column.
    struct Span {
        std::int64_t column;
        std::int64_t weight;
    };

    void accumulate(std::vector<double>& sums, const std::uint8_t* rgba, double rowWeight);
    void emit(std::int64_t row, std::vector<double>& sums);

    std::int64_t sourceWidth_;
    std::int64_t sourceHeight_;
    std::int64_t width_;
    std::int64_t height_;
    std::vector<Span> spans_;
    // Sums of premultiplied red, green, blue and of alpha, per output column of the current
    // output row and of the next one.
    std::vector<double> current_;
    std::vector<double> next_;
    std::int64_t sourceRow_ = 0;
    std::int64_t outputRow_ = 0;
    mx::Array output_;
};

}  // namespace korvel::media::detail
