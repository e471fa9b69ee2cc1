#pragma once

#include <cassert>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "KORVELPlatform/Async/Waiter.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

// How a stream ended, as its termination handler learns it.
enum class StreamTermination { finished, cancelled };

// How many unread elements a stream keeps: all of them, only the newest N (older ones are
// dropped as new ones arrive), or only the oldest N (a further element is refused, and the
// producer learns of it).
struct StreamBuffering {
    std::size_t newest = 0;  // 0: no such bound
    std::size_t oldest = 0;  // 0: no such bound

    static StreamBuffering unbounded() { return {}; }
    static StreamBuffering keepingNewest(std::size_t count) {
        assert(count > 0);
        return {count, 0};
    }
    static StreamBuffering keepingOldest(std::size_t count) {
        assert(count > 0);
        return {0, count};
    }
};

// What `yield` did with an element.
enum class StreamYield { enqueued, enqueuedDroppingOldest, refused, terminated };

// A sequence of values from producers (the `Continuation`, any thread) to one consumer task.
// The producer never waits. The stream terminates once: by `finish` (the consumer still reads
// what is buffered, then the end or the error) or by the consumer's cancellation (its task was
// cancelled while waiting, it called `cancel`, or it dropped the stream unfinished), which
// discards the buffer. The termination handler then runs once, on the terminating thread, and
// learns which of the two it was.
template <class T>
class AsyncStream {
    struct State;

public:
    class Continuation {
    public:
        StreamYield yield(T value) const { return state_->yield(std::move(value)); }
        void finish() const { state_->finish(nullptr); }
        void finish(std::exception_ptr error) const { state_->finish(std::move(error)); }
        // Runs at once when the stream already terminated.
        void setOnTermination(std::function<void(StreamTermination)> handler) const {
            state_->setOnTermination(std::move(handler));
        }
        bool isTerminated() const {
            std::lock_guard lock(state_->mutex);
            return state_->terminated;
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<AsyncStream, Continuation> make(StreamBuffering buffering = StreamBuffering::unbounded()) {
        auto state = std::make_shared<State>();
        state->limit = buffering.newest;
        state->refusalLimit = buffering.oldest;
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream(AsyncStream&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            if (state_) state_->cancel();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    ~AsyncStream() {
        if (state_) state_->cancel();
    }

    // The consumer stops reading; no effect after the stream terminated.
    void cancel() { state_->cancel(); }

    struct NextAwaiter {
        std::shared_ptr<State> state;
        std::shared_ptr<detail::Waiter> waiter;

        ~NextAwaiter() {
            if (waiter) waiter->disarm();
        }
        bool await_ready() {
            std::lock_guard lock(state->mutex);
            return state->readableLocked();
        }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            {
                std::lock_guard lock(state->mutex);
                if (state->readableLocked()) return false;
                assert(!state->waiter && "a stream has one consumer");
                waiter = std::make_shared<detail::Waiter>();
                state->waiter = waiter;
            }
            waiter->setOnCancel([weakState = std::weak_ptr(state)] {
                if (auto strong = weakState.lock()) strong->cancel();
            });
            return waiter->arm(handle, handle.promise().executor, handle.promise().stopToken);
        }
        // The next element, or nothing at the end; rethrows the producer's error once the
        // buffer is drained; `CancellationError` when the consumer's task was cancelled.
        std::optional<T> await_resume() {
            if (waiter) {
                waiter->disarm();
                if (waiter->wasCancelled()) throw CancellationError();
            }
            std::lock_guard lock(state->mutex);
            if (state->cancelled) throw CancellationError();
            if (!state->buffer.empty()) {
                std::optional<T> value(std::move(state->buffer.front()));
                state->buffer.pop_front();
                return value;
            }
            if (state->error) std::rethrow_exception(std::exchange(state->error, nullptr));
            return std::nullopt;
        }
    };
    NextAwaiter next() { return NextAwaiter{state_, nullptr}; }

private:
    struct State {
        std::mutex mutex;
        std::size_t limit = 0;
        std::size_t refusalLimit = 0;
        std::deque<T> buffer;
        bool terminated = false;
        bool cancelled = false;
        std::exception_ptr error;
        std::shared_ptr<detail::Waiter> waiter;
        std::function<void(StreamTermination)> onTermination;

        bool readableLocked() const { return !buffer.empty() || terminated; }

        StreamYield yield(T value) {
            StreamYield result = StreamYield::enqueued;
            std::shared_ptr<detail::Waiter> toWake;
            {
                std::lock_guard lock(mutex);
                if (terminated) return StreamYield::terminated;
                if (refusalLimit != 0 && buffer.size() >= refusalLimit) return StreamYield::refused;
                buffer.push_back(std::move(value));
                if (limit != 0 && buffer.size() > limit) {
                    buffer.pop_front();
                    result = StreamYield::enqueuedDroppingOldest;
                }
                toWake = std::move(waiter);
            }
            if (toWake) toWake->resolve();
            return result;
        }

        void finish(std::exception_ptr failure) {
            std::shared_ptr<detail::Waiter> toWake;
            std::function<void(StreamTermination)> handler;
            {
                std::lock_guard lock(mutex);
                if (terminated) return;
                terminated = true;
                error = std::move(failure);
                toWake = std::move(waiter);
                handler = std::move(onTermination);
            }
            if (toWake) toWake->resolve();
            if (handler) handler(StreamTermination::finished);
        }

        void cancel() {
            std::shared_ptr<detail::Waiter> toWake;
            std::function<void(StreamTermination)> handler;
            std::deque<T> discarded;
            {
                std::lock_guard lock(mutex);
                discarded.swap(buffer);
                if (terminated) return;
                terminated = true;
                cancelled = true;
                toWake = std::move(waiter);
                handler = std::move(onTermination);
            }
            if (toWake) toWake->resolve();
            if (handler) handler(StreamTermination::cancelled);
        }

        void setOnTermination(std::function<void(StreamTermination)> handler) {
            StreamTermination how;
            {
                std::lock_guard lock(mutex);
                if (!terminated) {
                    onTermination = std::move(handler);
                    return;
                }
                how = cancelled ? StreamTermination::cancelled : StreamTermination::finished;
            }
            if (handler) handler(how);
        }
    };

    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace korvel
