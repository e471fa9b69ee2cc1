#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// The user's personalisation settings as the workspace model reads them: the User Friendly Name
// exactly as typed in Settings. Stored in the user defaults under
// "korvel.tessary.personalisation.userFriendlyName".
//
// Main thread only.
class KORVELPersonalisationPreferences {
public:
    static constexpr std::string_view userFriendlyNameKey = "korvel.tessary.personalisation.userFriendlyName";

    explicit KORVELPersonalisationPreferences(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

    // The name as typed; none when it was never set. Callers normalise it before use.
    std::optional<std::string> storedName() const { return defaults_->text(userFriendlyNameKey); }
    // None removes the stored name.
    void setStoredName(const std::optional<std::string>& name) {
        if (name) {
            defaults_->setText(userFriendlyNameKey, *name);
        } else {
            defaults_->remove(userFriendlyNameKey);
        }
    }

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace korvel
