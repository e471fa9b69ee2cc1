#pragma once

#include <cassert>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// A value with subscribers, bound to one executor (every call asserts it runs there). A subscriber
// first receives the current value inside `subscribe`, then every later value, synchronously
// inside `send`, one by one and in order. A value sent from inside a delivery is delivered once the
// one in progress has reached every subscriber, so that no subscriber sees values out of order.
//
// Releasing a subscription ends it at once, also in the middle of a delivery; a subscription may
// outlive its subject and then ends nothing.
template <class T>
class CurrentValueSubject final {
    struct State;

public:
    using Subscriber = std::function<void(const T&)>;

    class Subscription final {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept
            : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                state_ = std::move(other.state_);
                id_ = std::exchange(other.id_, 0);
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }

        void reset() {
            if (auto state = state_.lock()) state->subscribers.erase(id_);
            state_.reset();
            id_ = 0;
        }

    private:
        friend class CurrentValueSubject;
        Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    CurrentValueSubject(Executor& executor, T initial)
        : executor_(executor), state_(std::make_shared<State>(std::move(initial))) {}
    CurrentValueSubject(const CurrentValueSubject&) = delete;
    CurrentValueSubject& operator=(const CurrentValueSubject&) = delete;

    Executor& executor() const { return executor_; }

    const T& value() const {
        assertOnExecutor();
        return state_->value;
    }

    void send(T value) {
        assertOnExecutor();
        State& state = *state_;
        if (state.delivering) {
            state.pending.push_back(std::move(value));
            return;
        }
        // Keeps the state alive should a subscriber destroy the subject.
        const std::shared_ptr<State> keep = state_;
        state.delivering = true;
        struct Done {
            State& state;
            ~Done() { state.delivering = false; }
        } done{state};
        state.value = std::move(value);
        for (;;) {
            deliverCurrentValue(state);
            if (state.pending.empty()) break;
            state.value = std::move(state.pending.front());
            state.pending.pop_front();
        }
    }

    [[nodiscard]] Subscription subscribe(Subscriber subscriber) {
        assertOnExecutor();
        const std::uint64_t id = state_->nextID++;
        auto shared = std::make_shared<const Subscriber>(std::move(subscriber));
        state_->subscribers.emplace(id, shared);
        Subscription subscription(state_, id);
        (*shared)(state_->value);
        return subscription;
    }

private:
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        T value;
        std::deque<T> pending;
        bool delivering = false;
        std::uint64_t nextID = 1;
        std::map<std::uint64_t, std::shared_ptr<const Subscriber>> subscribers;
    };

    // To those subscribed when the delivery began, in subscription order: one that joins meanwhile
    // had the value from `subscribe`, one that leaves is skipped.
    static void deliverCurrentValue(State& state) {
        const std::uint64_t last = state.nextID - 1;
        for (auto at = state.subscribers.begin(); at != state.subscribers.end() && at->first <= last;) {
            const std::uint64_t id = at->first;
            // Shared, so that the subscriber may release itself while it runs.
            const std::shared_ptr<const Subscriber> subscriber = at->second;
            (*subscriber)(state.value);
            at = state.subscribers.upper_bound(id);
        }
    }

    void assertOnExecutor() const { assert(executor_.isCurrent() && "a subject is used off its executor"); }

    Executor& executor_;
    std::shared_ptr<State> state_;
};

}  // namespace korvel
