#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::mx {

// The worker threads every kernel shares. `parallelFor` splits [0, count) into at most one
// contiguous range per thread, so a kernel that maps ranges to output rows never lets two
// threads write one row. One parallel call runs at a time: a call made while another is running
// (from a second thread, or from inside a range) runs inline on its caller, which keeps nested
// and concurrent use free of deadlock. A call allocates nothing.
class ThreadPool final {
public:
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
        auto thunk = [](void* context, std::int64_t begin, std::int64_t end) {
            (*static_cast<std::remove_reference_t<Body>*>(context))(begin, end);
        };
        run(count, grain, thunk, &body);
    }

private:
    using Thunk = void (*)(void*, std::int64_t, std::int64_t);

    void run(std::int64_t count, std::int64_t grain, Thunk thunk, void* context);
    void workerLoop();
    void runParts(bool worker);

    int threadCount_;
    std::vector<std::thread> workers_;
    std::mutex callMutex_;

    std::mutex stateMutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;

    Thunk thunk_ = nullptr;
    void* context_ = nullptr;
    std::int64_t count_ = 0;
    std::int64_t parts_ = 0;
    std::atomic<std::int64_t> nextPart_{0};
    std::int64_t unfinishedParts_ = 0;
    int activeWorkers_ = 0;
    std::exception_ptr failure_;
};

}  // namespace korvel::mx
