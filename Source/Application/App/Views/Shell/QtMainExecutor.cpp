#include "Views/Shell/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <optional>
#include <vector>

#include "KORVELPlatform/Async/TimerQueue.h"

namespace korvel {

struct QtMainExecutor::State {
    QThread* mainThread = nullptr;
    // Lives on the main thread; queued calls and the timer belong to it, so none outlives it.
    QObject context;
    QTimer timer;

    std::mutex mutex;
    detail::TimerQueue timers;
    // The deadline the timer is armed for; none while it is idle.
    std::optional<TimePoint> armedDeadline;
    bool serveQueued = false;
};

QtMainExecutor::QtMainExecutor() : state_(std::make_unique<State>()) {
    assert(QCoreApplication::instance() != nullptr && "the main executor needs the application object");
    state_->mainThread = QThread::currentThread();
    assert(state_->mainThread == QCoreApplication::instance()->thread() && "the main executor belongs to the main thread");
    state_->timer.setSingleShot(true);
    state_->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&state_->timer, &QTimer::timeout, &state_->context, [this] { serveTimers(); });
}

QtMainExecutor::~QtMainExecutor() { assert(QThread::currentThread() == state_->mainThread); }

void QtMainExecutor::runJob(const Job& job) {
    CurrentScope scope(this);
    job();
}

void QtMainExecutor::serveTimers() {
    std::vector<Job> due;
    {
        std::lock_guard lock(state_->mutex);
        state_->armedDeadline.reset();
        state_->serveQueued = false;
        state_->timers.takeDue(now(), due);
    }
    for (const Job& job : due) runJob(job);

    std::optional<TimePoint> next;
    {
        std::lock_guard lock(state_->mutex);
        next = state_->timers.nextDeadline();
        if (!next) return;
        state_->armedDeadline = next;
    }
    // Rounded up: a timer that fires before its deadline only arms itself again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now());
    state_->timer.start(std::max(wait, std::chrono::milliseconds(0)));
}

void QtMainExecutor::post(Job job) {
    QMetaObject::invokeMethod(
        &state_->context, [this, job = std::move(job)] { runJob(job); }, Qt::QueuedConnection);
}

TimerHandle QtMainExecutor::postAt(TimePoint deadline, Job job) {
    TimerHandle handle;
    bool queueServe = false;
    {
        std::lock_guard lock(state_->mutex);
        handle = state_->timers.add(deadline, std::move(job));
        const bool earlier = !state_->armedDeadline || deadline < *state_->armedDeadline;
        if (earlier && !state_->serveQueued) {
            state_->serveQueued = true;
            queueServe = true;
        }
    }
    // Only the main thread touches the timer: one queued turn runs what is due and arms the timer
    // for the earliest deadline, so even a deadline already passed runs later, never inside this
    // call.
    if (queueServe) {
        QMetaObject::invokeMethod(&state_->context, [this] { serveTimers(); }, Qt::QueuedConnection);
    }
    return handle;
}

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == state_->mainThread; }

}  // namespace korvel
