#include "KORVELModels/GenerationExecutor.h"

#include "KORVELPlatform/Async/ThreadPool.h"

namespace korvel::models {

Executor& generationExecutor() {
    // Never destroyed: producers may still be finishing while static objects are torn down. A
    // few threads, since one producer per warm model generates at a time.
    static ThreadPool* const pool = new ThreadPool(4);
    return *pool;
}

}  // namespace korvel::models
