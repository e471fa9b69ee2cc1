/*
 * Implements the repeating clock on a QTimer that keeps one job and calls it at each timeout;
 * eventLoop hands it out behind the interface.
 */
#include "Views/Shell/RepeatingTimer.h"

#include <QTimer>

namespace korvel {

namespace {

class EventLoopTimer final : public RepeatingTimer {
public:
    EventLoopTimer() {
        timer_.setTimerType(Qt::PreciseTimer);
        // The lambda captures this without a context object; the timer is a member, so the
        // connection ends with the object.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (job_) job_();
        });
    }

    void start(std::chrono::milliseconds interval, std::function<void()> job) override {
        job_ = std::move(job);
        timer_.start(interval);
    }
    // The job stays: stop may be called from inside it.
    void stop() override { timer_.stop(); }
    bool isRunning() const override { return timer_.isActive(); }

private:
    QTimer timer_;
    std::function<void()> job_;
};

}  // namespace

std::unique_ptr<RepeatingTimer> RepeatingTimer::eventLoop() { return std::make_unique<EventLoopTimer>(); }

}  // namespace korvel
