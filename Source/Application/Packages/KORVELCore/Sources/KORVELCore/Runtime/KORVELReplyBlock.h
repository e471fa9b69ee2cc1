#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace korvel {

// The answer callback of one runtime-protocol call. It answers exactly once: the first call goes
// through and later ones are ignored (they return false); when the last copy goes away unanswered,
// the answer given as `ifDropped` is delivered in its place, so a caller never waits forever on a
// receiver that forgot to reply. Copies share the one answer; any thread may answer. The body runs
// on the answering thread and must not throw.
template <class... Args>
class KORVELReplyBlock {
public:
    using Body = std::function<void(Args...)>;

    KORVELReplyBlock(Body body, std::tuple<Args...> ifDropped)
        : state_(std::make_shared<State>(std::move(body), std::move(ifDropped))) {}

    bool operator()(Args... args) const {
        Body body;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->answered) return false;
            state_->answered = true;
            body = std::move(state_->body);
        }
        if (body) body(std::move(args)...);
        return true;
    }

    bool isAnswered() const {
        std::lock_guard lock(state_->mutex);
        return state_->answered;
    }

private:
    struct State {
        State(Body b, std::tuple<Args...> dropped) : body(std::move(b)), ifDropped(std::move(dropped)) {}
        ~State() {
            if (answered || !body) return;
            try {
                std::apply(body, std::move(ifDropped));
            } catch (...) {
            }
        }
        std::mutex mutex;
        bool answered = false;
        Body body;
        std::tuple<Args...> ifDropped;
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvel
