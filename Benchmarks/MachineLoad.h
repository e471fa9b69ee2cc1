#pragma once

// What else the machine was doing while a benchmark ran, printed beside its figures: the load
// averages and, on a virtual machine, the processor time its host held back.
#include <fstream>
#include <string>

namespace korvel::benchmarks {

// The system's load averages over 1, 5 and 15 minutes, as printed beside figures taken while
// other work may share the machine.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The machine's processor time from /proc/stat (jiffies of all processors): all of it, and what
// the host took for other guests (steal). Two readings give the steal share between them.
struct ProcessorTimes {
    double total = 0;
    double steal = 0;

    static ProcessorTimes now() {
        std::ifstream in("/proc/stat");
        std::string name;
        in >> name;
        ProcessorTimes times;
        // user nice system idle iowait irq softirq steal (guest time is inside user already)
        for (int field = 0; field < 8 && in; ++field) {
            double value = 0;
            in >> value;
            times.total += value;
            if (field == 7) times.steal = value;
        }
        return times;
    }
};

// Steal time since `from`, as a percentage of all processor time: beside each figure taken on a
// virtual machine, whose host may hold its processors back.
inline double stealPercentSince(const ProcessorTimes& from) {
    const ProcessorTimes to = ProcessorTimes::now();
    const double total = to.total - from.total;
    return total > 0 ? 100.0 * (to.steal - from.steal) / total : 0.0;
}

}  // namespace korvel::benchmarks
