/*
 * Refuses immediate and timed jobs alike by throwing, since nothing here would ever run them.
 */
#include "Foundation/OwningThreadExecutor.h"

#include <stdexcept>

namespace korvel {

void OwningThreadExecutor::post(Job) { throw std::logic_error("an owning-thread executor runs no jobs"); }

TimerHandle OwningThreadExecutor::postAt(TimePoint, Job) { throw std::logic_error("an owning-thread executor runs no jobs"); }

}  // namespace korvel
