/*
 * Keeps the observer subscriptions of a store. observe adds a numbered entry to a registry that
 * the store owns and the returned Observation refers to weakly, so an Observation can outlive its
 * store. notifyObservers collects the matching entries under the registry's mutex and calls them
 * after releasing it, so an observer may itself subscribe, reset or write without deadlocking on
 * that mutex.
 */
#include "KORVELPlatform/UserDefaults.h"

#include <map>
#include <mutex>
#include <utility>

namespace korvel {

struct UserDefaults::Observation::Registry {
    struct Entry {
        std::string key;
        // Shared so that a notification in progress keeps the callable alive when its entry is
        // erased meanwhile.
        std::shared_ptr<const Observer> observer;
    };
    std::mutex mutex;
    // Starts at 1, leaving 0 for an Observation without a subscription. The map is ordered by ID,
    // so observers are called in the order they subscribed.
    std::uint64_t nextID = 1;
    std::map<std::uint64_t, Entry> entries;
};

UserDefaults::Observation& UserDefaults::Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        // The old subscription has to end first: overwriting the handle would leave its entry
        // registered with nothing left to erase it.
        reset();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

UserDefaults::Observation::~Observation() { reset(); }

void UserDefaults::Observation::reset() {
    if (const auto registry = registry_.lock()) {
        const std::lock_guard lock(registry->mutex);
        registry->entries.erase(id_);
    }
    registry_.reset();
    id_ = 0;
}

UserDefaults::UserDefaults() : registry_(std::make_shared<Observation::Registry>()) {}
// The copy gets a registry of its own, and assignment keeps the target's registry, so
// subscriptions stay with the object they were made on.
UserDefaults::UserDefaults(const UserDefaults&) : UserDefaults() {}
UserDefaults& UserDefaults::operator=(const UserDefaults&) { return *this; }
UserDefaults::~UserDefaults() = default;

UserDefaults::Observation UserDefaults::observe(std::string_view key, Observer observer) {
    const std::lock_guard lock(registry_->mutex);
    const std::uint64_t id = registry_->nextID++;
    registry_->entries.emplace(id, Observation::Registry::Entry{std::string(key), std::make_shared<const Observer>(std::move(observer))});
    return Observation(registry_, id);
}

void UserDefaults::notifyObservers(std::string_view key) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const Observer>>> heard;
    {
        const std::lock_guard lock(registry_->mutex);
        for (const auto& [id, entry] : registry_->entries) {
            if (entry.key == key) heard.emplace_back(id, entry.observer);
        }
    }
    for (const auto& [id, observer] : heard) {
        // An earlier observer of this write may have ended a later one's subscription.
        bool stillSubscribed = false;
        {
            const std::lock_guard lock(registry_->mutex);
            stillSubscribed = registry_->entries.contains(id);
        }
        if (stillSubscribed && *observer) (*observer)();
    }
}

}  // namespace korvel
