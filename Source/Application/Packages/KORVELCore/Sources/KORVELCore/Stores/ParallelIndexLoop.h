#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace korvel {

// Runs `body(index)` for every index in [0, count), split into contiguous ranges over up to one
// thread per core; small counts run on the calling thread alone. When calls throw, the exception
// of the lowest failing index is rethrown after every thread has stopped, so the outcome is the
// one a plain loop in index order would report. `body` must be safe to run concurrently for
// different indices.
template <class Body>
void forEachIndexInParallel(std::size_t count, Body body, std::size_t minimumPerThread = 64) {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t threadCount = std::min(cores, std::max<std::size_t>(1, count / std::max<std::size_t>(1, minimumPerThread)));
    if (threadCount <= 1) {
        for (std::size_t index = 0; index < count; ++index) body(index);
        return;
    }
    struct Failure {
        std::size_t index = 0;
        std::exception_ptr error;
    };
    std::vector<Failure> failures(threadCount);
    const auto runRange = [&](std::size_t part) {
        const std::size_t begin = count * part / threadCount;
        const std::size_t end = count * (part + 1) / threadCount;
        for (std::size_t index = begin; index < end; ++index) {
            try {
                body(index);
            } catch (...) {
                failures[part] = {index, std::current_exception()};
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(threadCount - 1);
    try {
        for (std::size_t part = 1; part < threadCount; ++part) threads.emplace_back(runRange, part);
    } catch (...) {
        // Fewer threads than planned: the calling thread takes the parts that did not start.
        for (std::size_t part = threads.size() + 1; part < threadCount; ++part) runRange(part);
    }
    runRange(0);
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) {
        if (failure.error) std::rethrow_exception(failure.error);
    }
}

}  // namespace korvel
