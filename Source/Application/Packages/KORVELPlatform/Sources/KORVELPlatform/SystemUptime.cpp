/*
 * Joins the whole seconds and the nanoseconds of CLOCK_MONOTONIC into one double.
 */
#include "KORVELPlatform/SystemUptime.h"

#include <time.h>

namespace korvel {

double systemUptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace korvel
