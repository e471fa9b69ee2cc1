#pragma once

namespace korvel {

// The Private Mode preference: while it is on, no Client (remote provider) traffic is allowed.
// One shared object; main thread only.
class PrivateModePreferences {
public:
    virtual ~PrivateModePreferences() = default;

    virtual bool isEnabled() const = 0;
    // Stores the preference in the user defaults.
    virtual void setEnabled(bool enabled) = 0;
};

}  // namespace korvel
