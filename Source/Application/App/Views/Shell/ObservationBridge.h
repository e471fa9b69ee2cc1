#pragma once

#include <QObject>

#include <set>
#include <string_view>
#include <vector>

#include "Foundation/ObservationRegistrar.h"

namespace korvel {

// How a view hears a Qt-free model change: a QObject over an ObservationRegistrar (the workspace
// model's, a window state's) that observes a set of property names and, after any change among
// them, emits `changed()` once on the next turn of the event loop, however many writes came
// before it. The names are either listed or taken from what a `track` call read.
//
// Main thread only; the registrar must be bound to the main executor and outlive the bridge.
class ObservationBridge final : public QObject {
    Q_OBJECT

public:
    explicit ObservationBridge(ObservationRegistrar& registrar, QObject* parent = nullptr);
    ObservationBridge(ObservationRegistrar& registrar, std::vector<std::string_view> properties, QObject* parent = nullptr);
    ~ObservationBridge() override;

    // Observes exactly these names from now on (names are the properties' static names).
    void observe(const std::set<std::string_view>& properties);

    // Runs `build` inside an ObservationTracking scope and observes exactly what it read.
    template <class Build>
    decltype(auto) track(Build&& build) {
        ObservationTracking tracking;
        struct Finish {
            ObservationBridge& bridge;
            ObservationTracking& tracking;
            ~Finish() { bridge.observe(tracking.accessedProperties()); }
        } finish{*this, tracking};
        return build();
    }

    const std::set<std::string_view>& observedProperties() const { return properties_; }

signals:
    // One per event-loop turn in which an observed property changed.
    void changed();

private:
    void heardChange(ObservationPhase phase);

    ObservationRegistrar& registrar_;
    std::set<std::string_view> properties_;
    std::vector<ObservationRegistrar::Subscription> subscriptions_;
    bool emissionQueued_ = false;
};

}  // namespace korvel
