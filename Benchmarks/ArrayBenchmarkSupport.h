#pragma once

// Helpers shared by the array library's benchmarks: timing, medians, and the memory limits that
// their figures are stated against, measured in the same rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <immintrin.h>
#include <vector>

#include "KORVELArray/Kernels/CpuDispatch.h"
#include "MachineLoad.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::benchmarks {

inline double seconds(const std::function<void()>& body, int repetitions = 1) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repetitions; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repetitions;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of `runs` timings of `body`, in microseconds.
template <class Body>
double medianMicroseconds(int runs, Body&& body) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return median(std::move(times));
}

namespace detail {

// Sums [begin, end) of `bytes` as 64-bit words, four chains so that the adds keep up with the
// loads; AVX2 loads where the CPU has them, so the figure is the memory's and not the loop's.
__attribute__((target("avx2"))) inline std::uint64_t sumWide(const char* bytes, std::int64_t begin, std::int64_t end) {
    __m256i totals[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (std::int64_t i = begin; i < end; i += 128) {
        for (int lane = 0; lane < 4; ++lane) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32 * lane));
            totals[lane] = _mm256_add_epi64(totals[lane], v);
        }
    }
    alignas(32) std::uint64_t words[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), _mm256_add_epi64(_mm256_add_epi64(totals[0], totals[1]),
                                                                            _mm256_add_epi64(totals[2], totals[3])));
    return words[0] + words[1] + words[2] + words[3];
}

inline std::uint64_t sumNarrow(const char* bytes, std::int64_t begin, std::int64_t end) {
    std::uint64_t totals[4] = {0, 0, 0, 0};
    for (std::int64_t i = begin; i < end; i += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i + 8 * lane, 8);
            totals[lane] += word;
        }
    }
    return totals[0] + totals[1] + totals[2] + totals[3];
}

// Reads `size` bytes from `bytes` (a multiple of 4096), split across the pool (four ranges a
// thread, taken as threads come free) or on the calling thread alone.
inline void readOnce(const char* bytes, std::int64_t size, bool allThreads) {
    static std::atomic<std::uint64_t> sink{0};
    const bool wide = mx::kernels::hasAVX2AndFMA();
    const auto sum = [&](std::int64_t begin, std::int64_t end) {
        sink += wide ? sumWide(bytes, begin, end) : sumNarrow(bytes, begin, end);
    };
    if (!allThreads) {
        sum(0, size);
        return;
    }
    const std::int64_t pages = size / 4096;
    mx::ThreadPool& pool = mx::ThreadPool::shared();
    pool.parallelForChunks(pages, std::max<std::int64_t>(1, pages / (4 * pool.threadCount())),
                           [&](std::int64_t begin, std::int64_t end) { sum(begin * 4096, end * 4096); });
}

}  // namespace detail

// Bytes per second of reading `from` once (its size a multiple of 4096), split across the array
// library's thread pool as the decode products split their rows (four ranges a thread, taken as
// threads come free) or on the calling thread alone: the ceiling for work that reads a weight
// once and writes next to nothing.
// The pool is held awake and woken by a short read first, so the figure is the memory's and not
// that of threads waking from sleep (on a virtual machine, waking a halted processor can take
// milliseconds).
inline double readBandwidth(const std::vector<char>& from, bool allThreads = true) {
    const auto size = static_cast<std::int64_t>(from.size());
    const mx::ThreadPool::Awake awake(mx::ThreadPool::shared());
    if (allThreads) detail::readOnce(from.data(), std::min<std::int64_t>(size, std::int64_t{1} << 22) / 4096 * 4096, true);
    return static_cast<double>(size) / seconds([&] { detail::readOnce(from.data(), size, allThreads); });
}

// Bytes per second of reading `from` as slices of `bytes` (rounded down to whole pages), one pool
// call each, in turn: the ceiling for one call that reads that many bytes cold, its start on the
// pool, the first loads of each range and its last range included. Small products read against
// this rather than the long stream show what the kernel, not the call, leaves.
inline double sliceReadBandwidth(const std::vector<char>& from, std::int64_t bytes) {
    const std::int64_t slice = std::max<std::int64_t>(4096, bytes / 4096 * 4096);
    const std::int64_t slices = std::max<std::int64_t>(1, static_cast<std::int64_t>(from.size()) / slice);
    return static_cast<double>(slices * slice) / seconds([&] {
        for (std::int64_t i = 0; i < slices; ++i) detail::readOnce(from.data() + i * slice, slice, true);
    });
}

}  // namespace korvel::benchmarks
