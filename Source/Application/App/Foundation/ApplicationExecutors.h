#pragma once

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// The application's shared thread pool for work that may block for a while (a worker's start-up
// handshake, a bounded exit wait, a write into a full pipe) and for short callbacks and timers
// that must not wait behind the main thread. Created on first use; lives until the process ends.
Executor& applicationBackgroundExecutor();

}  // namespace korvel

namespace korvel {

// Lanes of the application's own for work a person waits on (user-initiated: preparing files
// for a call or a request) and for clean-up nobody waits on (utility), so neither queues behind
// the other or behind the background pool's long blocking waits. Created on first use; never
// destroyed.
Executor& applicationUserInitiatedExecutor();
Executor& applicationUtilityExecutor();

}  // namespace korvel
