#include "KORVELArray/ThreadPool.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace korvel::mx {

namespace {

thread_local bool insideParallelRange = false;

int configuredThreadCount() {
    if (const char* text = std::getenv("KORVEL_ARRAY_THREADS")) {
        const int value = std::atoi(text);
        if (value >= 1) return std::min(value, 256);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

ThreadPool& ThreadPool::shared() {
    // Never destroyed, so that kernels running during static destruction still find it.
    static ThreadPool* pool = new ThreadPool(configuredThreadCount());
    return *pool;
}

ThreadPool::ThreadPool(int threadCount) : threadCount_(std::max(1, threadCount)) {
    workers_.reserve(static_cast<std::size_t>(threadCount_ - 1));
    for (int index = 1; index < threadCount_; ++index) workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::unique_lock lock(stateMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ThreadPool::run(std::int64_t count, std::int64_t grain, Thunk thunk, void* context) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(1, grain);
    const std::int64_t parts = std::min<std::int64_t>(threadCount_, (count + grain - 1) / grain);
    std::unique_lock callLock(callMutex_, std::defer_lock);
    if (parts <= 1 || insideParallelRange || !callLock.try_lock()) {
        thunk(context, 0, count);
        return;
    }
    {
        std::unique_lock lock(stateMutex_);
        thunk_ = thunk;
        context_ = context;
        count_ = count;
        parts_ = parts;
        nextPart_.store(0);
        unfinishedParts_ = parts;
        ++generation_;
    }
    wake_.notify_all();
    runParts(false);
    std::unique_lock lock(stateMutex_);
    // Workers still inside runParts read the job's fields; the next job may not overwrite them.
    finished_.wait(lock, [this] { return unfinishedParts_ == 0 && activeWorkers_ == 0; });
    thunk_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void ThreadPool::runParts(bool worker) {
    insideParallelRange = true;
    std::int64_t done = 0;
    for (;;) {
        const std::int64_t part = nextPart_.fetch_add(1);
        if (part >= parts_) break;
        const std::int64_t begin = count_ * part / parts_;
        const std::int64_t end = count_ * (part + 1) / parts_;
        try {
            thunk_(context_, begin, end);
        } catch (...) {
            std::unique_lock lock(stateMutex_);
            if (!failure_) failure_ = std::current_exception();
        }
        ++done;
    }
    insideParallelRange = false;
    std::unique_lock lock(stateMutex_);
    unfinishedParts_ -= done;
    if (worker) --activeWorkers_;
    if (unfinishedParts_ == 0 && activeWorkers_ == 0) finished_.notify_all();
}

void ThreadPool::workerLoop() {
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(stateMutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            // The job may already be over when this worker wakes late; parts_ is then exhausted.
            if (thunk_ == nullptr) continue;
            ++activeWorkers_;
        }
        runParts(true);
    }
}

}  // namespace korvel::mx
