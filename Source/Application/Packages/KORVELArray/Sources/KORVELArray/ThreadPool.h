#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::mx {

// The worker threads every kernel shares. `parallelFor` splits [0, count) into at most one
// contiguous range per thread, so a kernel that maps ranges to output rows never lets two
// threads write one row. One parallel call runs at a time: a call made while another is running
// (from a second thread, or from inside a range) runs inline on its caller, which keeps nested
// and concurrent use free of deadlock. A call allocates nothing.
//
// Workers that finish a call keep polling for the next one for a short while before they sleep,
// so the back-to-back calls of a decode step start without waking threads through the kernel.
// While an `Awake` is held they poll without a time limit, and a caller waiting for its workers
// never sleeps: for a token loop, whose gaps between calls (sampling, the text of a token) may
// outlast the polling, and where each sleep lets a processor halt, so that waking it costs far
// more than the step's own work. Polling gives the processor away (sched_yield) only after it
// has seen its thread taken off the processor, that is while other work is waiting for one.
class ThreadPool final {
public:
    // Keeps the pool's threads polling while it lives; counted, so holds may overlap or nest.
    // Release it before waiting on anything else (a pipe, a lock, another task): the workers
    // would otherwise keep the processors busy meanwhile.
    class Awake final {
    public:
        explicit Awake(ThreadPool& pool) : pool_(&pool) { pool_->holdAwake(); }
        ~Awake() {
            if (pool_ != nullptr) pool_->releaseAwake();
        }
        Awake(const Awake&) = delete;
        Awake& operator=(const Awake&) = delete;

    private:
        ThreadPool* pool_;
    };

    // The process-wide pool: one thread per hardware thread, or KORVEL_ARRAY_THREADS if set.
    static ThreadPool& shared();

    explicit ThreadPool(int threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threadCount() const { return threadCount_; }

    // Calls body(begin, end) over ranges covering [0, count), each at least `grain` long except
    // when fewer items remain. Returns when every range has finished; if a body threw, the first
    // exception is then rethrown on the caller's thread.
    template <class Body>
    void parallelFor(std::int64_t count, std::int64_t grain, Body&& body) {
        grain = std::max<std::int64_t>(1, grain);
        const std::int64_t parts = std::min<std::int64_t>(threadCount_, count / grain + (count % grain != 0));
        run(count, parts, false, thunkFor<Body>(), &body, threadCount_);
    }

    // Like parallelFor, but over ranges of at most `chunk` items (and nearly equal), which threads
    // take as they become free. A thread slowed by other load on the machine then takes fewer
    // ranges instead of holding up the call. Ranges never overlap; a thread may run several. Run
    // inline (nested or concurrent), the call goes through the same ranges. At most `maxThreads`
    // threads (the caller's included) take ranges when it is positive: for work too small to repay
    // more threads joining it.
    template <class Body>
    void parallelForChunks(std::int64_t count, std::int64_t chunk, Body&& body, int maxThreads = 0) {
        chunk = std::max<std::int64_t>(1, chunk);
        const std::int64_t parts = count / chunk + (count % chunk != 0);
        run(count, parts, true, thunkFor<Body>(), &body, maxThreads > 0 ? maxThreads : threadCount_);
    }

    // Sends idle workers to sleep now rather than after their polling time: for a caller about to
    // hand the processors to another library's threads (OpenBLAS), which would compete with them.
    // Holds an `Awake` does not keep through a rest: workers sleep until the next call.
    void rest() { resting_.store(true); }

    // How many times a worker or a caller of this pool has gone to sleep on its condition.
    std::uint64_t sleepCount() const { return sleeps_.load(std::memory_order_relaxed); }

private:
    using Thunk = void (*)(void*, std::int64_t, std::int64_t);

    template <class Body>
    static Thunk thunkFor() {
        return [](void* context, std::int64_t begin, std::int64_t end) {
            (*static_cast<std::remove_reference_t<Body>*>(context))(begin, end);
        };
    }

    // `chunked`: when the call runs inline, it still goes range by range. `threads` bounds the
    // threads that take parts, the caller's included.
    void run(std::int64_t count, std::int64_t parts, bool chunked, Thunk thunk, void* context, int threads);
    void workerLoop();
    bool waitForCall(std::uint64_t& seen);
    void runParts();
    template <class Done>
    void waitUntil(Done done);
    void wakeWorkers();
    void wakeCaller();
    void holdAwake();
    void releaseAwake();
    bool keptAwake() const { return awake_.load() > 0 && !resting_.load(); }

    int threadCount_;
    std::vector<std::thread> workers_;
    std::mutex callMutex_;

    // Sleeping on either side goes through stateMutex_ and a condition; the hand-over itself
    // uses the atomics, so that a worker or caller that is still polling needs no lock.
    std::mutex stateMutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::atomic<int> sleepingWorkers_{0};
    std::atomic<bool> callerSleeping_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> resting_{false};
    std::atomic<int> awake_{0};
    std::atomic<std::uint64_t> sleeps_{0};

    // The current call. The plain fields are written before `open_` is set and stay unchanged
    // until every worker that joined (counted in activeWorkers_) has left.
    Thunk thunk_ = nullptr;
    void* context_ = nullptr;
    std::int64_t count_ = 0;
    std::int64_t parts_ = 0;
    std::atomic<bool> open_{false};
    std::atomic<std::int64_t> nextPart_{0};
    std::atomic<std::int64_t> unfinishedParts_{0};
    std::atomic<int> activeWorkers_{0};
    // Workers that may still take parts of the current call; one that finds none left leaves.
    std::atomic<int> seats_{0};
    std::mutex failureMutex_;
    std::exception_ptr failure_;
};

}  // namespace korvel::mx
