#include "KORVELArray/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include <immintrin.h>
#include <sched.h>

namespace korvel::mx {

namespace {

thread_local bool insideParallelRange = false;

// How long an idle worker polls for the next call, and a caller for its workers, before sleeping.
// Waking a sleeping thread costs tens of microseconds on a virtual machine (close to 100 for the
// whole pool), a large part of a millisecond-long decode product.
constexpr auto workerPolling = std::chrono::microseconds(500);
constexpr auto callerPolling = std::chrono::microseconds(200);

int configuredThreadCount() {
    if (const char* text = std::getenv("KORVEL_ARRAY_THREADS")) {
        const int value = std::atoi(text);
        if (value >= 1) return std::min(value, 256);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

using Clock = std::chrono::steady_clock;

// A gap this long between two looks at the clock, which a polling thread takes every few
// microseconds, means the thread was off its processor: other work is waiting for processors.
constexpr auto preemptionGap = std::chrono::microseconds(50);
// For how long after such a gap a polling thread gives its processor away between looks.
constexpr auto contendedSpell = std::chrono::milliseconds(5);

thread_local Clock::time_point contendedUntil{};

// Polls `done` until it holds or `deadline` has passed. A thread that has lately been taken off
// its processor yields between looks, so that a thread of this very call waiting for a processor
// gets one; on a processor nothing else wants, a yield would be a system call for nothing.
template <class Done>
bool poll(Done done, Clock::time_point deadline) {
    Clock::time_point last = Clock::now();
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (done()) return true;
            _mm_pause();
        }
        const Clock::time_point now = Clock::now();
        if (now - last > preemptionGap) contendedUntil = now + contendedSpell;
        last = now;
        if (now >= deadline) return done();
        if (now < contendedUntil) sched_yield();
    }
}

template <class Done>
bool poll(Done done, std::chrono::microseconds limit) {
    return poll(done, Clock::now() + limit);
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
    stopping_.store(true);
    {
        std::lock_guard lock(stateMutex_);
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ThreadPool::run(std::int64_t count, std::int64_t parts, bool chunked, Thunk thunk, void* context, int threads) {
    if (count <= 0) return;
    std::unique_lock callLock(callMutex_, std::defer_lock);
    if (parts <= 1 || threads <= 1 || insideParallelRange || !callLock.try_lock()) {
        if (!chunked) parts = 1;
        for (std::int64_t part = 0; part < parts; ++part) thunk(context, count * part / parts, count * (part + 1) / parts);
        return;
    }
    thunk_ = thunk;
    context_ = context;
    count_ = count;
    parts_ = parts;
    nextPart_.store(0);
    unfinishedParts_.store(parts);
    seats_.store(static_cast<int>(std::min<std::int64_t>(threads, parts)) - 1);
    open_.store(true);
    resting_.store(false);
    generation_.fetch_add(1);
    // A worker counts itself as sleeping before it checks the generation under the lock, so
    // either it sees the new call or this sees it sleeping (both sides are sequentially
    // consistent); the empty critical section orders the notification after its check. Only two
    // sleepers are woken here: each wake costs its waker the kernel's hand-over (on a virtual
    // machine an interrupt to another processor, several microseconds), so each woken worker
    // wakes two more while this thread is already on its parts.
    if (sleepingWorkers_.load() > 0) wakeWorkers();
    runParts();
    waitUntil([this] { return unfinishedParts_.load() == 0; });
    // Workers that join from here on find the call closed and leave without reading it; the
    // ones already in are waited for, since the next call will overwrite the fields they read.
    open_.store(false);
    waitUntil([this] { return activeWorkers_.load() == 0; });
    thunk_ = nullptr;
    context_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

template <class Done>
void ThreadPool::waitUntil(Done done) {
    if (awake_.load() > 0) {
        poll(done, Clock::time_point::max());
        return;
    }
    if (poll(done, callerPolling)) return;
    std::unique_lock lock(stateMutex_);
    callerSleeping_.store(true);
    if (!done()) {
        sleeps_.fetch_add(1, std::memory_order_relaxed);
        finished_.wait(lock, done);
    }
    callerSleeping_.store(false);
}

void ThreadPool::holdAwake() {
    if (awake_.fetch_add(1) > 0 || sleepingWorkers_.load() == 0) return;
    // Sleepers are woken now, so that the first call of the hold finds every worker polling.
    {
        std::lock_guard lock(stateMutex_);
    }
    wake_.notify_all();
}

void ThreadPool::releaseAwake() { awake_.fetch_sub(1); }

void ThreadPool::wakeWorkers() {
    {
        std::lock_guard lock(stateMutex_);
    }
    wake_.notify_one();
    if (seats_.load() > 2) wake_.notify_one();
}

void ThreadPool::wakeCaller() {
    if (!callerSleeping_.load()) return;
    {
        std::lock_guard lock(stateMutex_);
    }
    finished_.notify_all();
}

void ThreadPool::runParts() {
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
            std::lock_guard lock(failureMutex_);
            if (!failure_) failure_ = std::current_exception();
        }
        ++done;
    }
    insideParallelRange = false;
    if (done > 0 && unfinishedParts_.fetch_sub(done) == done) wakeCaller();
}

bool ThreadPool::waitForCall(std::uint64_t& seen) {
    const auto called = [&] { return stopping_.load() || generation_.load() != seen; };
    for (;;) {
        if (keptAwake()) {
            poll([&] { return called() || !keptAwake(); }, Clock::time_point::max());
            if (called()) break;
            continue;
        }
        if (poll([&] { return called() || resting_.load() || keptAwake(); }, workerPolling) && called()) break;
        if (keptAwake()) continue;
        {
            const auto woken = [&] { return called() || keptAwake(); };
            std::unique_lock lock(stateMutex_);
            sleepingWorkers_.fetch_add(1);
            // Counted only when it blocks: a call or a hold that came meanwhile is no sleep.
            if (!woken()) {
                sleeps_.fetch_add(1, std::memory_order_relaxed);
                wake_.wait(lock, woken);
            }
            sleepingWorkers_.fetch_sub(1);
        }
        if (!called()) continue;
        // Passes the wake on while the call still has seats for more than this worker.
        if (!stopping_.load() && open_.load() && seats_.load() > 1 && sleepingWorkers_.load() > 0) wakeWorkers();
        break;
    }
    seen = generation_.load();
    return !stopping_.load();
}

void ThreadPool::workerLoop() {
    std::uint64_t seen = 0;
    while (waitForCall(seen)) {
        activeWorkers_.fetch_add(1);
        // Closed: the call is over (this worker woke late). A newer call may be open instead;
        // joining it is as good, since its fields were written before it opened.
        if (open_.load() && seats_.fetch_sub(1) > 0) runParts();
        if (activeWorkers_.fetch_sub(1) == 1) wakeCaller();
    }
}

}  // namespace korvel::mx
