#pragma once

#include <memory>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// The application's main executor: the Qt event loop of the main thread, on which the workspace
// model and every view run. `post` queues a call on the loop; `postAt` keeps its timers in one
// queue, earliest first and in scheduling order for equal deadlines, served by one precise
// single-shot QTimer armed for the earliest deadline; `now()` is the monotonic clock.
//
// `isCurrent` holds on the main thread, for jobs and for every slot and event handler there alike:
// the event loop is this executor. Any thread may post. Make it on the main thread once the
// QApplication exists and destroy it there; it must outlive every job and task bound to it, and
// jobs still waiting when it goes never run.
class QtMainExecutor final : public Executor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(Job job) override;
    TimerHandle postAt(TimePoint deadline, Job job) override;
    bool isCurrent() const override;

private:
    void runJob(const Job& job);
    void serveTimers();

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvel
