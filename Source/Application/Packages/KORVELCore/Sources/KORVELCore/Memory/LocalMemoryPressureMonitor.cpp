/*
 * Runs one thread that samples the host's memory, passes each successful reading through
 * hysteresis and then sleeps in poll until the interval ends, the kernel trigger fires or the
 * destructor writes to the eventfd. Only that thread touches the calm counters, so they need no
 * lock; the level and the flags are atomic because other threads read or set them.
 */
#include "KORVELCore/Memory/LocalMemoryPressureMonitor.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "KORVELPlatform/LinuxMemoryFiles.h"

namespace korvel {

LocalMemoryPressureMonitor::LocalMemoryPressureMonitor(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)), sources_(LocalHostMemorySources::live()) {
    sources_.fileRoot = options_.fileRoot;
    wakeDescriptor_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since run() uses sources_ and wakeDescriptor_ straight away.
    thread_ = std::thread([this] { run(); });
}

LocalMemoryPressureMonitor::~LocalMemoryPressureMonitor() {
    stopping_.store(true);
    if (wakeDescriptor_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeDescriptor_, &one, sizeof one);
    }
    // The descriptor is closed only after the join, as the thread may still be polling it.
    if (thread_.joinable()) thread_.join();
    if (wakeDescriptor_ >= 0) ::close(wakeDescriptor_);
}

// A trigger is a write of "some <stall> <window>" to the pressure file, which must then stay
// open; the kernel signals POLLPRI when the stall is exceeded. Only the real procfs file takes a
// trigger: on a fixture root the write would just change the fixture.
int LocalMemoryPressureMonitor::armTrigger() const {
    const auto path = pressureStallPath(options_.fileRoot);
    const int descriptor = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return -1;
    struct statfs fileSystem {};
    if (::fstatfs(descriptor, &fileSystem) != 0 || fileSystem.f_type != PROC_SUPER_MAGIC) {
        ::close(descriptor);
        return -1;
    }
    const std::string trigger = "some " + std::to_string(options_.triggerStallMicroseconds) + " " +
                                std::to_string(options_.triggerWindowMicroseconds);
    // The count takes in the terminating NUL because the kernel overwrites the last byte it
    // receives; without it the window would lose its final digit.
    if (::write(descriptor, trigger.c_str(), trigger.size() + 1) < 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

void LocalMemoryPressureMonitor::observe(LocalMemoryPressure reading) {
    const LocalMemoryPressure current = level_.load();
    if (static_cast<int>(reading) > static_cast<int>(current)) {
        calmReadings_ = 0;
        level_.store(reading);
        if (handler_) handler_(reading);
        return;
    }
    if (reading == current) {
        calmReadings_ = 0;
        return;
    }
    // The first calm reading restarts the maximum. At critical with three readings required,
    // normal, high, normal lowers the level to high, and three more normal readings are then
    // needed to reach normal.
    if (calmReadings_ == 0 || static_cast<int>(reading) > static_cast<int>(calmHighest_)) calmHighest_ = reading;
    if (++calmReadings_ < std::max(options_.readingsBeforeLowering, 1)) return;
    calmReadings_ = 0;
    level_.store(calmHighest_);
    if (handler_) handler_(calmHighest_);
}

void LocalMemoryPressureMonitor::run() {
    int trigger = armTrigger();
    triggerArmed_.store(trigger >= 0);
    while (!stopping_.load()) {
        const auto reading = LocalHostMemorySampler::captureQuietly(sources_);
        if (reading.snapshot) observe(reading.snapshot->pressure);

        pollfd descriptors[2] = {{wakeDescriptor_, POLLIN, 0}, {trigger, POLLPRI, 0}};
        const nfds_t count = trigger >= 0 ? 2 : 1;
        const int ready = ::poll(descriptors, count, static_cast<int>(options_.pollInterval.count()));
        // An interrupted poll leaves revents at their initial 0, so the loop just takes another
        // reading.
        if (ready < 0 && errno != EINTR) break;
        if (descriptors[0].revents != 0 || stopping_.load()) break;
        if (trigger >= 0 && (descriptors[1].revents & (POLLERR | POLLNVAL)) != 0) {
            // The kernel dropped the trigger (its pressure file went away); polling continues.
            ::close(trigger);
            trigger = -1;
            triggerArmed_.store(false);
        }
    }
    if (trigger >= 0) ::close(trigger);
}

}  // namespace korvel
