#include "Foundation/ApplicationExecutors.h"

#include "KORVELPlatform/Async/ThreadPool.h"

namespace korvel {

Executor& applicationBackgroundExecutor() {
    // Generous: exit waits block a thread for up to 30 s, and every Session worker's I/O queue
    // may block one during its handshake. Idle threads cost nothing. Never destroyed, so no job
    // outlives its executor at exit.
    static ThreadPool* pool = new ThreadPool(16);
    return *pool;
}

}  // namespace korvel

namespace korvel {

Executor& applicationUserInitiatedExecutor() {
    static ThreadPool* pool = new ThreadPool(4);
    return *pool;
}

Executor& applicationUtilityExecutor() {
    static ThreadPool* pool = new ThreadPool(2);
    return *pool;
}

}  // namespace korvel
