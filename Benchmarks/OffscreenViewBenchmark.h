#pragma once

// Helpers shared by the benchmarks that draw the real views offscreen: the application they run
// in, timing, and the order statistics their figures are stated in.
#include <QApplication>
#include <QCoreApplication>
#include <QLocale>
#include <QStyleFactory>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace korvel::benchmarks {

using Clock = std::chrono::steady_clock;

inline double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value `percent` per cent of the way through the sorted values; 0 for none.
inline double percentile(std::vector<double> values, std::size_t percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 50); }

// Lets posted layout and paint requests run.
inline void settle() {
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
}

namespace detail {
// Set before the application exists, which reads them once.
struct OffscreenEnvironment {
    OffscreenEnvironment() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_SCALE_FACTOR", "1", 1);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};
}  // namespace detail

// The application of a view benchmark: the offscreen platform at scale 1, US English numbers and
// the Fusion style, whatever the machine's desktop and locale, so runs compare with each other.
class OffscreenApplication : private detail::OffscreenEnvironment, public QApplication {
public:
    OffscreenApplication(int& argc, char** argv) : detail::OffscreenEnvironment(), QApplication(argc, argv) {
        QApplication::setStyle(QStyleFactory::create("Fusion"));
    }
};

}  // namespace korvel::benchmarks
