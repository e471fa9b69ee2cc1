#pragma once

#include "KORVELPlatform/Async/Executor.h"

namespace korvel::models {

// The model library's own threads for preparing inputs (templates, tokenising, media), so that
// a caller's strand stays free while a prompt is prepared and the array pool's workers stay free
// for the model. Made on first use and kept for the life of the process.
Executor& inputPreparationExecutor();

}  // namespace korvel::models
