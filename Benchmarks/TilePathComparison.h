#pragma once

// Timing one body on each integer path of the prefill products in the same interleaved rounds,
// so that load from other processes touches the paths alike and the ratio stays meaningful
// when the times themselves are noisy. Each line carries the load average before and after its
// rounds: other work on the machine lowers the figures, not their ratios.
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
    // The int16 path first, then every 8-bit path this CPU has (the int16 path alone under
    // KORVEL_ARRAY_INT16_ONLY=1).
    std::vector<korvel::mx::kernels::quantized::TilePath> paths;
    std::vector<std::vector<double>> times;   // per path, seconds per run of the body, per round
    std::vector<std::vector<double>> ratios;  // per path, int16 time / its time, per round
    std::string loadBefore, loadAfter;

    bool compared() const { return paths.size() > 1; }
    const std::vector<double>& int16() const { return times.front(); }
};

// Runs `body` for `rounds` rounds, each `repetitions` times on every path (the order turned by one
// path each round), unless KORVEL_ARRAY_INT16_ONLY=1 asks for the int16 path alone.
inline TilePathTimes compareTilePaths(int rounds, const std::function<void()>& body, int repetitions = 1) {
    namespace q = korvel::mx::kernels::quantized;
    TilePathTimes times;
    times.loadBefore = loadAverage();
    times.paths.push_back(q::TilePath::int16);
    if (!q::int16OnlyRequested(std::getenv("KORVEL_ARRAY_INT16_ONLY"))) {
        for (const q::TilePath path : q::allTilePaths) {
            if (path != q::TilePath::int16 && q::tilePathAvailable(path)) times.paths.push_back(path);
        }
    }
    const std::size_t count = times.paths.size();
    times.times.assign(count, {});
    times.ratios.assign(count, {});
    std::vector<double> round(count);
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t path = (i + static_cast<std::size_t>(r)) % count;
            q::forceTilePath(times.paths[path]);
            round[path] = seconds(body, repetitions);
        }
        for (std::size_t path = 0; path < count; ++path) {
            times.times[path].push_back(round[path]);
            if (path > 0) times.ratios[path].push_back(round[0] / round[path]);
        }
    }
    q::forceTilePath(std::nullopt);
    times.loadAfter = loadAverage();
    return times;
}

// The ratio to the int16 path a 512-token prefill should reach on `path`: 2.0 with AVX2, 3.0 with
// AVX-512 VNNI; none is set for the 512-bit tiles without VNNI.
inline std::optional<double> prefillRatioGoal(korvel::mx::kernels::quantized::TilePath path) {
    namespace q = korvel::mx::kernels::quantized;
    switch (path) {
    case q::TilePath::int8AVX2: return 2.0;
    case q::TilePath::int8AVX512VNNI: return 3.0;
    default: return std::nullopt;
    }
}

// "<label> (load ...): int16 path X ms", then one line per other path: "<path>: Y ms, ratio to
// int16 median R (rounds a to b)"; with `flops`, the rates as well; with `goals`, each path's goal
// (`prefillRatioGoal`) and whether the median meets it. Under KORVEL_ARRAY_INT16_ONLY=1 or without
// an 8-bit path, the int16 figure alone and why.
inline void printTilePathTimes(const char* label, const TilePathTimes& times, double flops = 0, bool goals = false) {
    namespace q = korvel::mx::kernels::quantized;
    const double int16 = median(times.int16());
    std::printf("%s (load average %s before, %s after): int16 path %.1f ms", label, times.loadBefore.c_str(), times.loadAfter.c_str(),
                int16 * 1e3);
    if (flops > 0) std::printf(", %.1f GFLOP/s", flops / int16 / 1e9);
    if (!times.compared()) {
        std::printf(" (the only path run: %s)\n",
                    q::fastestTilePath() == q::TilePath::int16 ? "the CPU has no 8-bit path" : "KORVEL_ARRAY_INT16_ONLY=1");
        return;
    }
    std::printf("\n");
    for (std::size_t path = 1; path < times.paths.size(); ++path) {
        const double t = median(times.times[path]);
        const std::vector<double>& ratios = times.ratios[path];
        std::printf("    %s: %.1f ms", std::string(q::tilePathName(times.paths[path])).c_str(), t * 1e3);
        if (flops > 0) std::printf(", %.1f GFLOP/s", flops / t / 1e9);
        std::printf("; ratio to int16: median %.2f (rounds %.2f to %.2f)", median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
        if (goals) {
            const std::optional<double> goal = prefillRatioGoal(times.paths[path]);
            if (goal) std::printf("; goal >= %.1f: %s", *goal, median(ratios) >= *goal ? "met" : "not met");
            else std::printf("; no goal");
        }
        std::printf("%s\n", times.paths[path] == q::fastestTilePath() ? " [fastest]" : "");
    }
}

}  // namespace korvel::benchmarks
