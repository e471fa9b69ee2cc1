#pragma once

#include <sys/types.h>

namespace korvel::runtime {

// Ends the process with status 0 once its parent is no longer `parent`: a thread compares
// getppid() with it one second after the start and every second after. The runtime's exit when
// the program that started it goes (a crash included); not PR_SET_PDEATHSIG, which fires when the
// launching thread ends.
namespace ParentWatchdog {

void start(pid_t parent);

}  // namespace ParentWatchdog

}  // namespace korvel::runtime
