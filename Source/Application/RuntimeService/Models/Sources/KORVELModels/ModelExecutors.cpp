#include "KORVELModels/ModelExecutors.h"

#include "KORVELPlatform/Async/ThreadPool.h"

namespace korvel::models {

Executor& inputPreparationExecutor() {
    // Never destroyed: tasks may still be bound to it while the process exits.
    static ThreadPool* const pool = new ThreadPool(2);
    return *pool;
}

}  // namespace korvel::models
