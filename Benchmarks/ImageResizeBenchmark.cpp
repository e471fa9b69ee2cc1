// Bicubic resizing of camera-sized pictures to the sizes vision processors ask for, next to the
// reference imaging library (python3-pil's C resampler) resizing the same pictures in the same
// run, and the composition of a 60-tile contact sheet. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELMediaDecoding/ImageArrays.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::media::Image;

// Takes the best of ten resizes in this process for each pair of sizes, then has a Python child
// process time the same sizes and print its own best, which is read back through a pipe. The ratio
// is ours divided by the reference, so a value below 1 means this library was quicker. A row
// without a reference figure still shows ours. The contact sheet is timed last and has no
// reference.
struct Size {
    int width;
    int height;
};

// The fixed seed gives the same bytes for a given size on every run. The array's shape is rows
// first: height, width, channels.
Image randomImage(Size size) {
    std::mt19937 generator(7);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size.width) * size.height * 3);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(generator());
    return korvel::media::imageFromArray(korvel::mx::Array(rgb, {size.height, size.width, 3}));
}

// The minimum is kept because interruptions by other work can only lengthen a run.
template <class Work>
double bestMilliseconds(int repetitions, Work&& work) {
    double best = 1e300;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// The best of `repetitions` resizes by the reference, timed inside its own process; negative
// when it is not installed.
double referenceMilliseconds(Size from, Size to, int repetitions) {
    // The shell receives this script inside double quotes, so the Python text may use only single
    // quotes. The byte ramp is repeated once more than the whole division gives, then cut to the
    // exact length frombytes demands: 640 × 360 needs 691200 bytes, so 2701 repeats make 691456
    // and the slice drops 256.
    const std::string script =
        "import time\n"
        "from PIL import Image\n"
        "image = Image.frombytes('RGB', (" + std::to_string(from.width) + ", " + std::to_string(from.height) +
        "), (bytes(range(256)) * (" + std::to_string(from.width) + " * " + std::to_string(from.height) +
        " * 3 // 256 + 1))[:" + std::to_string(from.width * from.height * 3) + "])\n"
        "best = 1e300\n"
        "for _ in range(" + std::to_string(repetitions) + "):\n"
        "    start = time.perf_counter()\n"
        "    image.resize((" + std::to_string(to.width) + ", " + std::to_string(to.height) + "), Image.Resampling.BICUBIC)\n"
        "    best = min(best, time.perf_counter() - start)\n"
        "print(best * 1000)\n";
    FILE* pipe = popen(("/usr/bin/python3 -c \"" + script + "\" 2>/dev/null").c_str(), "r");
    if (!pipe) return -1;
    double milliseconds = -1;
    // Without the interpreter or the module nothing is printed, the scan fails and the result
    // stays -1, which main shows as n/a.
    if (std::fscanf(pipe, "%lf", &milliseconds) != 1) milliseconds = -1;
    pclose(pipe);
    return milliseconds;
}

}  // namespace

int main() {
    constexpr int repetitions = 10;
    const std::pair<Size, Size> cases[] = {
        {{1920, 1080}, {896, 896}}, {{4032, 3024}, {768, 768}}, {{640, 360}, {912, 672}}, {{1280, 720}, {224, 224}}};
    std::printf("%-22s %12s %14s %8s\n", "resize", "ours (ms)", "reference (ms)", "ratio");
    for (const auto& sizes : cases) {
        const Size from = sizes.first;
        const Size to = sizes.second;
        const Image image = randomImage(from);
        const double ours = bestMilliseconds(repetitions, [&] { (void)image.resized(to.width, to.height); });
        const double reference = referenceMilliseconds(from, to, repetitions);
        const std::string name = std::to_string(from.width) + "x" + std::to_string(from.height) + " -> " +
                                 std::to_string(to.width) + "x" + std::to_string(to.height);
        if (reference > 0) {
            std::printf("%-22s %12.2f %14.2f %8.2f\n", name.c_str(), ours, reference, ours / reference);
        } else {
            std::printf("%-22s %12.2f %14s %8s\n", name.c_str(), ours, "n/a", "n/a");
        }
    }

    // Sixty 1280×720 frames tiled 8 × 8 on a 1024 × 1024 sheet, rendered.
    const Image frame = randomImage({1280, 720});
    const double sheet = bestMilliseconds(3, [&] {
        const double cell = 1024.0 / 8;
        const double scale = cell / 1280;
        Image composed = Image::solidColor({0, 0, 0, 1}).cropped({0, 0, 1024, 1024});
        for (int i = 0; i < 60; ++i) {
            const double x = (i % 8) * cell;
            // A frame scaled by 0.1 is 128 × 72, so 28 units centre it vertically in its 128-unit
            // cell. y falls as the row number grows: frame 0 lands at (0, 924) and frame 59, in
            // row 7 and column 3, at (384, 28). The last four of the 64 cells keep the background.
            const double y = 1024 - (i / 8 + 1) * cell + (cell - 720 * scale) / 2;
            composed = frame.scaled(scale).translated(x, y).composited(composed);
        }
        (void)composed.cropped({0, 0, 1024, 1024}).pixels();
    });
    std::printf("contact sheet of 60 tiles: %.2f ms\n", sheet);
    return 0;
}
