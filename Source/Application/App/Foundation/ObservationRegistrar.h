#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// When an observer hears of a change: just before the new value is stored, and just after.
enum class ObservationPhase { willChange, didChange };

// The change notifications of one observable object (the workspace model). Observers subscribe
// to a property by name and hear every real change of it twice, around the write; reads can be
// recorded by an `ObservationTracking` scope so that a view learns which properties it used.
//
// Bound to one executor: every call must come from a job of that executor (asserted). Observers
// run synchronously inside the write that changed the property; they may read the model but must
// not write the property they observe.
class ObservationRegistrar final {
public:
    using Observer = std::function<void(std::string_view property, ObservationPhase phase)>;

    // Ends its subscription when destroyed or reset.
    class Subscription final {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept
            : registrar_(std::exchange(other.registrar_, nullptr)), id_(std::exchange(other.id_, 0)) {}
        Subscription& operator=(Subscription&&) noexcept;
        ~Subscription();
        void reset();

    private:
        friend class ObservationRegistrar;
        Subscription(ObservationRegistrar* registrar, std::uint64_t id) : registrar_(registrar), id_(id) {}
        ObservationRegistrar* registrar_ = nullptr;
        std::uint64_t id_ = 0;
    };

    explicit ObservationRegistrar(Executor& executor) : executor_(executor) {}
    ObservationRegistrar(const ObservationRegistrar&) = delete;
    ObservationRegistrar& operator=(const ObservationRegistrar&) = delete;

    // Hears changes of `property`; an empty name hears every property. The registrar must outlive
    // the subscription.
    [[nodiscard]] Subscription observe(std::string_view property, Observer observer);

    // Called by the property accessors.
    void access(std::string_view property) const;
    void willSet(std::string_view property);
    void didSet(std::string_view property);

    void assertOnExecutor() const;
    Executor& executor() const { return executor_; }

private:
    void notify(std::string_view property, ObservationPhase phase);
    void remove(std::uint64_t id);

    struct Entry {
        std::string_view property;
        Observer observer;
    };
    Executor& executor_;
    std::uint64_t nextID_ = 1;
    std::map<std::uint64_t, Entry> observers_;
};

// Records the names of the properties read on this thread while it lives (nested scopes each
// record their own reads). A view builds its content inside one and observes what it read.
class ObservationTracking final {
public:
    ObservationTracking();
    ~ObservationTracking();
    ObservationTracking(const ObservationTracking&) = delete;
    ObservationTracking& operator=(const ObservationTracking&) = delete;

    const std::set<std::string_view>& accessedProperties() const { return accessed_; }

private:
    friend class ObservationRegistrar;
    ObservationTracking* previous_;
    std::set<std::string_view> accessed_;
};

}  // namespace korvel
