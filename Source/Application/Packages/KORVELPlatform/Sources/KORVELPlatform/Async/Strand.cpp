#include "KORVELPlatform/Async/Strand.h"

#include <deque>
#include <mutex>

namespace korvel {

// Held by every job in flight, so a job scheduled on the underlying executor never outlives the
// queue it drains.
struct Strand::Core : std::enable_shared_from_this<Strand::Core> {
    // How many jobs one turn runs before yielding the underlying thread to other work.
    static constexpr int batch = 64;

    Executor& underlying;
    Strand* owner;
    std::mutex mutex;
    std::deque<Job> queue;
    bool scheduled = false;

    Core(Executor& underlyingExecutor, Strand* ownerStrand) : underlying(underlyingExecutor), owner(ownerStrand) {}

    void enqueue(Job job) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(job));
            if (scheduled) return;
            scheduled = true;
        }
        underlying.post([self = shared_from_this()] { self->drain(); });
    }

    void drain() {
        CurrentScope scope(owner);
        for (int i = 0; i < batch; ++i) {
            Job job;
            {
                std::lock_guard lock(mutex);
                if (queue.empty()) {
                    scheduled = false;
                    return;
                }
                job = std::move(queue.front());
                queue.pop_front();
            }
            job();
        }
        underlying.post([self = shared_from_this()] { self->drain(); });
    }
};

Strand::Strand(Executor& underlying) : core_(std::make_shared<Core>(underlying, this)) {}

Strand::~Strand() = default;

void Strand::post(Job job) { core_->enqueue(std::move(job)); }

TimerHandle Strand::postAt(TimePoint deadline, Job job) {
    auto state = std::make_shared<TimerState>();
    // The underlying timer only hops onto the strand; the claim happens there, so a cancel that
    // comes after the deadline but before the strand's turn still stops the job.
    TimerHandle inner = core_->underlying.postAt(deadline, [core = core_, state, job = std::move(job)]() mutable {
        core->enqueue([state, job = std::move(job)] {
            if (state->claim()) job();
        });
    });
    state->link(std::move(inner));
    return TimerHandle(std::move(state));
}

bool Strand::isCurrent() const { return Executor::current() == this; }

bool Strand::hasWaitingJobs() {
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->queue.empty()) return true;
    }
    // The strand's turn holds a thread of the underlying executor.
    return core_->underlying.hasWaitingJobs();
}

Executor::TimePoint Strand::now() const { return core_->underlying.now(); }

}  // namespace korvel
