#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace korvel {

// The listeners of one object that readers watch as a whole: each is told, after the change,
// that something they may read changed. For the shared stores that have no executor of their
// own. Not thread-safe: the owner's thread only (the main thread for the stores).
class ChangeNotifier final {
public:
    using Listener = std::function<void()>;

    // Ends its listener when destroyed or reset. The notifier must outlive it.
    class Subscription final {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept
            : notifier_(std::exchange(other.notifier_, nullptr)), id_(std::exchange(other.id_, 0)) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                notifier_ = std::exchange(other.notifier_, nullptr);
                id_ = std::exchange(other.id_, 0);
            }
            return *this;
        }
        ~Subscription() { reset(); }
        void reset() {
            if (notifier_ != nullptr) notifier_->listeners_.erase(id_);
            notifier_ = nullptr;
        }

    private:
        friend class ChangeNotifier;
        Subscription(ChangeNotifier* notifier, std::uint64_t id) : notifier_(notifier), id_(id) {}
        ChangeNotifier* notifier_ = nullptr;
        std::uint64_t id_ = 0;
    };

    ChangeNotifier() = default;
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    [[nodiscard]] Subscription observe(Listener listener) {
        const std::uint64_t id = nextID_++;
        listeners_.emplace(id, std::move(listener));
        return Subscription(this, id);
    }

    // Tells every listener, in the order they subscribed. A listener may end its own or another
    // subscription while it runs.
    void notifyChanged() {
        std::uint64_t next = 0;
        while (true) {
            auto found = listeners_.lower_bound(next);
            if (found == listeners_.end()) return;
            next = found->first + 1;
            Listener listener = found->second;
            listener();
        }
    }

private:
    std::uint64_t nextID_ = 1;
    std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace korvel
