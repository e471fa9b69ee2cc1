#pragma once

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// The application's shared thread pool for work that may block for a while (a worker's start-up
// handshake, a bounded exit wait, a write into a full pipe) and for short callbacks and timers
// that must not wait behind the main thread. Created on first use; lives until the process ends.
Executor& applicationBackgroundExecutor();

}  // namespace korvel
