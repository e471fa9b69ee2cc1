#pragma once

namespace korvel {

// Seconds since the system started, on the monotonic clock (it does not advance while the machine
// is suspended and never jumps). The one clock of all host-memory timing: sample capture times,
// commit times and admission checks are all compared on it. Safe from any thread.
double systemUptime();

}  // namespace korvel
