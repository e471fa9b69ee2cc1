#pragma once

// Timing one body on each integer path of the prefill products in the same interleaved rounds,
// so that load from other processes touches the paths alike and the ratio stays meaningful
// when the times themselves are noisy.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "KORVELArray/Kernels/TilePath.h"

namespace korvel::benchmarks {

struct TilePathTimes {
    bool compared = false;                   // false when only the int16 path ran
    korvel::mx::kernels::quantized::TilePath fastest = korvel::mx::kernels::quantized::TilePath::int16;
    std::vector<double> int16, fastestTimes;  // seconds per run of the body
    std::vector<double> ratios;               // int16 time / fastest time, per round
};

// Runs `body` for `rounds` rounds, each `repetitions` times on the int16 path and once on the fastest this CPU
// has (in alternating order), unless KORVEL_ARRAY_INT16_ONLY=1 asks for the int16 path alone.
inline TilePathTimes compareTilePaths(int rounds, const std::function<void()>& body, int repetitions = 1) {
    namespace q = korvel::mx::kernels::quantized;
    TilePathTimes times;
    times.fastest = q::fastestTilePath();
    times.compared = !q::int16OnlyRequested(std::getenv("KORVEL_ARRAY_INT16_ONLY")) && times.fastest != q::TilePath::int16;
    for (int round = 0; round < rounds; ++round) {
        double int16 = 0, fastest = 0;
        const auto run = [&](q::TilePath path, double& out) {
            q::forceTilePath(path);
            out = seconds(body, repetitions);
        };
        if (!times.compared) {
            run(q::TilePath::int16, int16);
        } else if (round % 2 == 0) {
            run(q::TilePath::int16, int16);
            run(times.fastest, fastest);
        } else {
            run(times.fastest, fastest);
            run(q::TilePath::int16, int16);
        }
        times.int16.push_back(int16);
        if (times.compared) {
            times.fastestTimes.push_back(fastest);
            times.ratios.push_back(int16 / fastest);
        }
    }
    q::forceTilePath(std::nullopt);
    return times;
}

// One line: "<label>: int16 path X ms; <fastest> Y ms; ratio median R (rounds a to b)", or the
// int16 figure alone and why.
inline void printTilePathTimes(const char* label, const TilePathTimes& times, double flops = 0) {
    namespace q = korvel::mx::kernels::quantized;
    const double int16 = median(times.int16);
    if (!times.compared) {
        std::printf("%s: int16 path only (%s): %.1f ms", label,
                    q::fastestTilePath() == q::TilePath::int16 ? "the fastest this CPU has" : "KORVEL_ARRAY_INT16_ONLY=1", int16 * 1e3);
        if (flops > 0) std::printf(", %.1f GFLOP/s", flops / int16 / 1e9);
        std::printf("\n");
        return;
    }
    const double fastest = median(times.fastestTimes);
    std::printf("%s: int16 path %.1f ms; %s path %.1f ms", label, int16 * 1e3, std::string(q::tilePathName(times.fastest)).c_str(),
                fastest * 1e3);
    if (flops > 0) std::printf(" (%.1f against %.1f GFLOP/s)", flops / fastest / 1e9, flops / int16 / 1e9);
    std::printf("; ratio to int16: median %.2f (rounds %.2f to %.2f)\n", median(times.ratios),
                *std::min_element(times.ratios.begin(), times.ratios.end()), *std::max_element(times.ratios.begin(), times.ratios.end()));
}

}  // namespace korvel::benchmarks
