#pragma once

namespace korvel {

// The progress of data maintenance (backup, restore, factory reset, clear data); the quit path
// asks whether one runs. Until the maintenance views exist none ever runs. Main thread only.
class KORVELMaintenanceCoordinator {
public:
    virtual ~KORVELMaintenanceCoordinator() = default;
    virtual bool isRunning() const { return false; }
};

}  // namespace korvel
