#pragma once

#include "Foundation/ChangeNotifier.h"

namespace korvel {

// The Private Mode preference: while it is on, no Client (remote provider) traffic is allowed.
// One shared object; main thread only.
class PrivateModePreferences {
public:
    virtual ~PrivateModePreferences() = default;

    virtual bool isEnabled() const = 0;
    // Stores the preference in the user defaults.
    virtual void setEnabled(bool enabled) = 0;

    // Told after the preference changed; implementations notify it on every real change.
    ChangeNotifier& changes() { return changes_; }

private:
    ChangeNotifier changes_;
};

}  // namespace korvel
