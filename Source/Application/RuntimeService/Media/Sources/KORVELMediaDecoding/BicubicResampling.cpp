/*
 * Resizes an RGBA picture in two integer passes, one per axis, and writes just the requested
 * window of the result. resampleBicubic scans for translucent pixels and premultiplies a copy if
 * it finds one, while resamplePreparedBicubic relies on the caller's flag; both end in
 * resampleWindow. There axisWeights turns an axis into fixed-point taps, the horizontal pass fills
 * a buffer with the source rows the window needs, and the vertical pass sums those rows.
 * Premultiplied results are divided by alpha last, in the destination.
 */
#include "KORVELMediaDecoding/BicubicResampling.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <vector>

#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::media::detail {

namespace {

// Fixed-point weights: 32 bits less 8 for the pixel value and 2 for headroom.
constexpr int precisionBits = 32 - 8 - 2;

// Symmetric around 0 and zero from distance 2 on, hence the support of 2 before scaling. The outer
// piece is negative: 0.5 gives 0.5625 but 1.5 gives -0.0625, so weighted sums can leave 0 to 255
// and need clamping.
double bicubic(double x) {
    constexpr double a = -0.5;
    if (x < 0.0) x = -x;
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
}

// The weights of output pixels first ..< first + count along one axis: for each, the first input
// pixel it reads and how many.
struct AxisWeights {
    // Distance between the weights of neighbouring output pixels, the same along the whole axis;
    // slots past a pixel's count stay zero.
    int kernelSize = 0;
    // Positions in the whole source, not in the window; entry i belongs to output pixel first + i.
    std::vector<std::int64_t> start;
    std::vector<std::int64_t> count;
    std::vector<std::int32_t> weights;  // kernelSize per output pixel
};

// The arithmetic follows the reference step by step (double precision, truncating casts), since
// a different rounding of one weight changes pixels.
AxisWeights axisWeights(std::int64_t inSize, std::int64_t outSize, std::int64_t first, std::int64_t count) {
    const double scale = static_cast<double>(static_cast<float>(inSize)) / static_cast<double>(outSize);
    // Shrinking widens the kernel with the scale, so it averages the source pixels being merged;
    // enlarging keeps it at 2 pixels either side.
    const double filterScale = std::max(scale, 1.0);
    const double support = 2.0 * filterScale;
    AxisWeights result;
    // Upper bound on the taps of one output pixel: 8 pixels to 4 has support 4, hence 9 slots.
    result.kernelSize = static_cast<int>(std::ceil(support)) * 2 + 1;
    result.start.resize(static_cast<std::size_t>(count));
    result.count.resize(static_cast<std::size_t>(count));
    result.weights.assign(static_cast<std::size_t>(count) * result.kernelSize, 0);
    std::vector<double> k(static_cast<std::size_t>(result.kernelSize));
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t xx = first + i;
        const double center = (static_cast<double>(xx) + 0.5) * scale;
        const double ss = 1.0 / filterScale;
        // Taps run from xmin up to, not including, xmax, both clipped to the source. For 8 to 4,
        // output pixel 0 has its centre at 1.0: the casts turn -2.5 into -2, raised to 0, and 5.5
        // into 5, so it reads pixels 0 to 4.
        std::int64_t xmin = static_cast<std::int64_t>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        std::int64_t xmax = static_cast<std::int64_t>(center + support + 0.5);
        if (xmax > inSize) xmax = inSize;
        xmax -= xmin;
        assert(xmax <= result.kernelSize);
        double total = 0.0;
        for (std::int64_t x = 0; x < xmax; ++x) {
            const double w = bicubic((static_cast<double>(x + xmin) - center + 0.5) * ss);
            k[static_cast<std::size_t>(x)] = w;
            total += w;
        }
        std::int32_t* fixed = &result.weights[static_cast<std::size_t>(i) * result.kernelSize];
        for (std::int64_t x = 0; x < xmax; ++x) {
            double w = k[static_cast<std::size_t>(x)];
            // Normalising makes up for taps cut off at the border, which would otherwise change
            // the brightness there. In the 8 to 4 case the five weights of output pixel 0 add up
            // to 1.8671875, the uncut seven of pixel 1's neighbourhood to more.
            if (total != 0.0) w /= total;
            // The cast truncates towards zero, so the half has to carry the sign of the weight: a
            // scaled -2.7 becomes -3.2 and then -3, whereas adding the half would give -2.
            fixed[x] = w < 0 ? static_cast<std::int32_t>(-0.5 + w * (1 << precisionBits))
                             : static_cast<std::int32_t>(0.5 + w * (1 << precisionBits));
        }
        result.start[static_cast<std::size_t>(i)] = xmin;
        result.count[static_cast<std::size_t>(i)] = xmax;
    }
    return result;
}

// Drops the fractional bits. The shift rounds down, so callers start their sums at half a unit, 1
// << (precisionBits - 1), to round to nearest. Negative sums come from the kernel's negative lobes
// and end at 0.
__attribute__((always_inline)) inline std::uint8_t clip8(std::int32_t sum) {
    const std::int32_t value = sum >> precisionBits;
    return static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Rows first ..< last of `source` (RGBA) resampled along x into `out`, `outStride` bytes a row.
// The four channels of a pixel are summed side by side, which the compiler turns into one vector
// multiply-add per tap.
__attribute__((always_inline)) inline void horizontalRowsBody(const std::uint8_t* source, std::int64_t stride,
                                                              std::int64_t first, std::int64_t last, const AxisWeights* w,
                                                              std::uint8_t* out, std::int64_t outStride) {
    const std::size_t outCount = w->start.size();
    for (std::int64_t y = first; y < last; ++y) {
        const std::uint8_t* in = source + y * stride;
        // Output row 0 holds source row `first`, so the buffer needs room for last - first rows
        // only.
        std::uint8_t* o = out + (y - first) * outStride;
        for (std::size_t i = 0; i < outCount; ++i) {
            const std::uint8_t* p = in + w->start[i] * 4;
            const std::int32_t* k = &w->weights[i * w->kernelSize];
            const std::int64_t taps = w->count[i];
            std::int32_t sum[4] = {1 << (precisionBits - 1), 1 << (precisionBits - 1), 1 << (precisionBits - 1),
                                   1 << (precisionBits - 1)};
            for (std::int64_t x = 0; x < taps; ++x) {
                for (int c = 0; c < 4; ++c) sum[c] += p[x * 4 + c] * k[x];
            }
            for (int c = 0; c < 4; ++c) o[i * 4 + c] = clip8(sum[c]);
        }
    }
}

// One output row from `count` input rows starting at `rows` (each `stride` bytes apart), `bytes`
// bytes wide. Tap by tap over whole rows, so every pass reads memory in order; `sums` holds
// `bytes` accumulators.
__attribute__((always_inline)) inline void verticalRowBody(const std::uint8_t* rows, std::int64_t stride,
                                                           const std::int32_t* k, std::int64_t count, std::int64_t bytes,
                                                           std::int32_t* sums, std::uint8_t* out) {
    for (std::int64_t b = 0; b < bytes; ++b) sums[b] = 1 << (precisionBits - 1);
    for (std::int64_t y = 0; y < count; ++y) {
        // `rows` already points at the first tap's row, so k[0] belongs to y = 0.
        const std::uint8_t* row = rows + y * stride;
        const std::int32_t weight = k[y];
        for (std::int64_t b = 0; b < bytes; ++b) sums[b] += row[b] * weight;
    }
    for (std::int64_t b = 0; b < bytes; ++b) out[b] = clip8(sums[b]);
}

// resampleWindow calls these two names. The bodies are forced inline, so their loops are compiled
// inside the calling function; being pure integer arithmetic, they give the same pixels at
// whatever vector width.
KORVEL_AVX2_DISPATCHED(void, horizontalRows,
                       (const std::uint8_t* source, std::int64_t stride, std::int64_t first, std::int64_t last,
                        const AxisWeights* w, std::uint8_t* out, std::int64_t outStride),
                       (source, stride, first, last, w, out, outStride))
KORVEL_AVX2_DISPATCHED(void, verticalRow,
                       (const std::uint8_t* rows, std::int64_t stride, const std::int32_t* k, std::int64_t count,
                        std::int64_t bytes, std::int32_t* sums, std::uint8_t* out),
                       (rows, stride, k, count, bytes, sums, out))

inline std::uint8_t multiplyDivide255(unsigned a, unsigned b) {
    // Rounded a * b / 255 without a division, for factors up to 255: 200 and 128 give t = 25728,
    // then (100 + 25728) >> 8 = 100, where the exact quotient is 100.39.
    const unsigned t = a * b + 128;
    return static_cast<std::uint8_t>(((t >> 8) + t) >> 8);
}

// Works in place and touches just width pixels of each row, leaving the rest of the stride alone.
void unpremultiply(std::uint8_t* pixels, std::int64_t width, std::int64_t height, std::int64_t stride) {
    for (std::int64_t y = 0; y < height; ++y) {
        std::uint8_t* p = pixels + y * stride;
        for (std::int64_t x = 0; x < width; ++x) {
            const unsigned alpha = p[x * 4 + 3];
            // Alpha 0 would divide by zero, and alpha 255 would change nothing.
            if (alpha == 0 || alpha == 255) continue;
            // The two passes clamp colour and alpha separately, so overshoot can leave a colour
            // above its alpha; the minimum keeps that from wrapping in the byte. The division
            // truncates: 100 at alpha 128 gives 199.
            for (int c = 0; c < 3; ++c) p[x * 4 + c] = static_cast<std::uint8_t>(std::min(255u, 255u * p[x * 4 + c] / alpha));
        }
    }
}

}  // namespace

// Stops at the first translucent pixel, so an opaque picture costs a full scan.
bool hasTranslucency(const std::uint8_t* source, std::int64_t width, std::int64_t height, std::int64_t stride) {
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* row = source + y * stride;
        for (std::int64_t x = 0; x < width; ++x) {
            if (row[x * 4 + 3] != 255) return true;
        }
    }
    return false;
}

// Row padding is dropped, so readers of the result must use width * 4 as the stride, not the
// source's.
std::vector<std::uint8_t> premultipliedRGBA(const std::uint8_t* source, std::int64_t width, std::int64_t height,
                                            std::int64_t stride) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width * height * 4));
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * stride;
        std::uint8_t* o = out.data() + y * width * 4;
        for (std::int64_t x = 0; x < width; ++x) {
            const unsigned alpha = in[x * 4 + 3];
            for (int c = 0; c < 3; ++c) o[x * 4 + c] = multiplyDivide255(in[x * 4 + c], alpha);
            o[x * 4 + 3] = static_cast<std::uint8_t>(alpha);
        }
    }
    return out;
}

namespace {

// The resampling of `window`; `premultiplied` sources give unpremultiplied results.
void resampleWindow(const std::uint8_t* source, std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t sourceStride,
                    std::int64_t outWidth, std::int64_t outHeight, const PixelWindow& window, std::uint8_t* destination,
                    std::int64_t destinationStride, bool premultiplied) {
    assert(sourceWidth > 0 && sourceHeight > 0 && outWidth > 0 && outHeight > 0);
    assert(window.x >= 0 && window.y >= 0 && window.x + window.width <= outWidth && window.y + window.height <= outHeight);
    // An empty window must stop here, since start.front() below needs at least one row.
    if (window.width <= 0 || window.height <= 0) return;

    const bool horizontal = outWidth != sourceWidth;
    const bool vertical = outHeight != sourceHeight;
    const std::int64_t rowBytes = window.width * 4;

    // The input rows the window reads, and their weights.
    AxisWeights rowWeights;
    // Without a vertical pass, output rows and source rows coincide.
    std::int64_t firstRow = window.y;
    std::int64_t lastRow = window.y + window.height;
    if (vertical) {
        rowWeights = axisWeights(sourceHeight, outHeight, window.y, window.height);
        firstRow = rowWeights.start.front();
        lastRow = firstRow;
        // The union of the rows read by the window's output rows. For 8 rows to 4 with a window on
        // rows 2 and 3, these read rows 1 to 7 and 3 to 7, so the horizontal pass handles 7 rows.
        for (std::size_t i = 0; i < rowWeights.start.size(); ++i) {
            firstRow = std::min(firstRow, rowWeights.start[i]);
            lastRow = std::max(lastRow, rowWeights.start[i] + rowWeights.count[i]);
        }
    }

    // Horizontal pass over those rows, or a view of the source when the width stays.
    std::vector<std::uint8_t> between;
    // Both branches leave `rows` at source row firstRow and window column 0, so the loop below
    // need not know which one ran.
    const std::uint8_t* rows = nullptr;
    std::int64_t rowsStride = 0;
    if (horizontal) {
        const AxisWeights columnWeights = axisWeights(sourceWidth, outWidth, window.x, window.width);
        between.resize(static_cast<std::size_t>((lastRow - firstRow) * rowBytes));
        horizontalRows(source, sourceStride, firstRow, lastRow, &columnWeights, between.data(), rowBytes);
        rows = between.data();
        rowsStride = rowBytes;
    } else {
        rows = source + firstRow * sourceStride + window.x * 4;
        rowsStride = sourceStride;
    }

    // One accumulator per byte of a window row, reused between rows because verticalRow resets it
    // first.
    std::vector<std::int32_t> sums(vertical ? static_cast<std::size_t>(rowBytes) : 0);
    for (std::int64_t i = 0; i < window.height; ++i) {
        std::uint8_t* out = destination + i * destinationStride;
        if (vertical) {
            const std::int64_t start = rowWeights.start[static_cast<std::size_t>(i)];
            // Start positions count from the top of the source, while `rows` begins at firstRow.
            verticalRow(rows + (start - firstRow) * rowsStride, rowsStride,
                        &rowWeights.weights[static_cast<std::size_t>(i) * rowWeights.kernelSize],
                        rowWeights.count[static_cast<std::size_t>(i)], rowBytes, sums.data(), out);
        } else {
            std::memcpy(out, rows + i * rowsStride, static_cast<std::size_t>(rowBytes));
        }
    }

    // Has to come after both passes, as the colours are weighted by alpha until then.
    if (premultiplied) unpremultiply(destination, window.width, window.height, destinationStride);
}

}  // namespace

void resampleBicubic(const std::uint8_t* source, std::int64_t sourceWidth, std::int64_t sourceHeight,
                     std::int64_t sourceStride, std::int64_t outWidth, std::int64_t outHeight,
                     const PixelWindow& window, std::uint8_t* destination, std::int64_t destinationStride) {
    // Checked before the scan, which would otherwise read the whole source for nothing.
    if (window.width <= 0 || window.height <= 0) return;
    if (!hasTranslucency(source, sourceWidth, sourceHeight, sourceStride)) {
        resampleWindow(source, sourceWidth, sourceHeight, sourceStride, outWidth, outHeight, window, destination, destinationStride,
                       false);
        return;
    }
    // Copies the whole source even for a small window; resamplePreparedBicubic lets a caller pay
    // for this once.
    const std::vector<std::uint8_t> premultipliedSource = premultipliedRGBA(source, sourceWidth, sourceHeight, sourceStride);
    resampleWindow(premultipliedSource.data(), sourceWidth, sourceHeight, sourceWidth * 4, outWidth, outHeight, window, destination,
                   destinationStride, true);
}

// Neither the flag nor the opacity of the source is checked here. A translucent source passed with
// `premultiplied` false has its colours averaged without regard to alpha.
void resamplePreparedBicubic(const std::uint8_t* source, std::int64_t sourceWidth, std::int64_t sourceHeight,
                             std::int64_t sourceStride, std::int64_t outWidth, std::int64_t outHeight, const PixelWindow& window,
                             std::uint8_t* destination, std::int64_t destinationStride, bool premultiplied) {
    resampleWindow(source, sourceWidth, sourceHeight, sourceStride, outWidth, outHeight, window, destination, destinationStride,
                   premultiplied);
}

}  // namespace korvel::media::detail
