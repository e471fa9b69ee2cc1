#include "Views/Shell/ObservationBridge.h"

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
    if (phase != ObservationPhase::didChange || emissionQueued_) return;
    emissionQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            emissionQueued_ = false;
            emit changed();
        },
        Qt::QueuedConnection);
}

}  // namespace korvel
