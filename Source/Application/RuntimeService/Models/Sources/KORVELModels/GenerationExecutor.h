#pragma once

#include "KORVELPlatform/Async/Executor.h"

namespace korvel::models {

// Where generation producers run: a few threads of the library's own. A producer spends most
// of its time blocked in model steps, so it must not sit on a caller's strand (the caller keeps
// working while it generates) nor on the array pool's workers (they run the steps' kernels).
// Lives for the whole process.
Executor& generationExecutor();

}  // namespace korvel::models
