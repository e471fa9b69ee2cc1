/*
 * Delivers change notifications synchronously and records property reads for the innermost
 * tracking scope of the thread. A write passes through willSet and didSet, which both end in
 * notify, where matching observers are called in ascending id order, that is, in order of
 * subscription. A Subscription holds the registrar's address and an id, and takes its entry out
 * when it ends.
 */
#include "Foundation/ObservationRegistrar.h"

#include <cassert>
#include <vector>

namespace korvel {

namespace {
thread_local ObservationTracking* currentTracking = nullptr;
}

ObservationRegistrar::Subscription& ObservationRegistrar::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The subscription held until now ends first; otherwise its entry would stay in the map
        // with nothing left to remove it.
        reset();
        registrar_ = std::exchange(other.registrar_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ObservationRegistrar::Subscription::~Subscription() { reset(); }

void ObservationRegistrar::Subscription::reset() {
    if (registrar_ != nullptr) registrar_->remove(id_);
    // With the pointer cleared, a second reset or the later destructor does nothing.
    registrar_ = nullptr;
}

ObservationRegistrar::Subscription ObservationRegistrar::observe(std::string_view property, Observer observer) {
    assertOnExecutor();
    const std::uint64_t id = nextID_++;
    // The entry keeps only a view of the name, so the text behind it must outlive the
    // subscription, as a string literal does.
    observers_.emplace(id, Entry{property, std::move(observer)});
    return Subscription(this, id);
}

void ObservationRegistrar::access(std::string_view property) const {
    assertOnExecutor();
    if (currentTracking != nullptr) currentTracking->accessed_.insert(property);
}

void ObservationRegistrar::willSet(std::string_view property) { notify(property, ObservationPhase::willChange); }

void ObservationRegistrar::didSet(std::string_view property) { notify(property, ObservationPhase::didChange); }

void ObservationRegistrar::assertOnExecutor() const {
    assert(executor_.isCurrent() && "the workspace model is used off its main executor");
}

void ObservationRegistrar::notify(std::string_view property, ObservationPhase phase) {
    assertOnExecutor();
    if (observers_.empty()) return;
    // An observer may subscribe or unsubscribe while it runs; call a snapshot of the matching ones
    // and skip any removed meanwhile.
    std::vector<std::uint64_t> matching;
    for (const auto& [id, entry] : observers_) {
        if (entry.property.empty() || entry.property == property) matching.push_back(id);
    }
    for (std::uint64_t id : matching) {
        auto found = observers_.find(id);
        if (found == observers_.end()) continue;
        // A copy, because an observer that ends its own subscription erases this entry and would
        // destroy the function while it runs.
        Observer observer = found->second.observer;
        observer(property, phase);
    }
}

void ObservationRegistrar::remove(std::uint64_t id) { observers_.erase(id); }

ObservationTracking::ObservationTracking() : previous_(currentTracking) { currentTracking = this; }

// Restoring the outer scope is right only when scopes end in the reverse order of their start, as
// local variables do.
ObservationTracking::~ObservationTracking() { currentTracking = previous_; }

}  // namespace korvel
