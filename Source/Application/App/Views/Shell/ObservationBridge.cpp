/*
 * Turns property changes from a registrar into one queued signal per event-loop turn. Each
 * non-empty observed name gets its own subscription, and they all lead to heardChange, which
 * shares one queued flag among them.
 */
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/PostOnce.h"

#include <QMetaObject>

namespace korvel {

ObservationBridge::ObservationBridge(ObservationRegistrar& registrar, QObject* parent)
    : QObject(parent), registrar_(registrar) {}

ObservationBridge::ObservationBridge(ObservationRegistrar& registrar, std::vector<std::string_view> properties,
                                     QObject* parent)
    : ObservationBridge(registrar, parent) {
    observe(std::set<std::string_view>(properties.begin(), properties.end()));
}

ObservationBridge::~ObservationBridge() = default;

void ObservationBridge::observe(const std::set<std::string_view>& properties) {
    registrar_.assertOnExecutor();
    subscriptions_.clear();
    properties_ = properties;
    for (std::string_view property : properties_) {
        // An empty name would hear every property.
        if (property.empty()) continue;
        subscriptions_.push_back(registrar_.observe(property, [this](std::string_view, ObservationPhase phase) { heardChange(phase); }));
    }
}

void ObservationBridge::heardChange(ObservationPhase phase) {
    if (phase != ObservationPhase::didChange) return;
    // postOnce clears the flag before it emits, so a write made by a slot of changed queues
    // another emission for a later turn instead of being lost.
    postOnce(this, emissionQueued_, [this] { emit changed(); });
}

}  // namespace korvel
