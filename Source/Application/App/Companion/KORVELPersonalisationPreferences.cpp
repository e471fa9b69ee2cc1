#include "Companion/KORVELPersonalisationPreferences.h"

#include "Foundation/StandardUserDefaults.h"
#include "KORVELCore/Sessions/KORVELUserFriendlyName.h"

namespace korvel {

KORVELPersonalisationPreferences::KORVELPersonalisationPreferences(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)),
      storedName_(registrar_, "friendlyName", KORVELUserFriendlyName::draft(defaults_->text(userFriendlyNameKey).value_or(""))) {
    forwarding_ = registrar_.observe("friendlyName", [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) changes_.notifyChanged();
    });
    // Another object's write to the key (a restore, a reset, a second instance) reaches this one
    // here; this object's own writes come back here too and, being equal, are silent.
    keyChanges_ = defaults_->observe(userFriendlyNameKey, [this] {
        storedName_.set(KORVELUserFriendlyName::draft(defaults_->text(userFriendlyNameKey).value_or("")));
    });
}

std::shared_ptr<KORVELPersonalisationPreferences> KORVELPersonalisationPreferences::shared() {
    static const std::shared_ptr<KORVELPersonalisationPreferences> preferences =
        std::make_shared<KORVELPersonalisationPreferences>(standardUserDefaults());
    return preferences;
}

void KORVELPersonalisationPreferences::setFriendlyName(std::string_view name) {
    std::string drafted = KORVELUserFriendlyName::draft(name);
    storedName_.set(drafted);
    defaults_->setText(userFriendlyNameKey, drafted);
}

void KORVELPersonalisationPreferences::setStoredName(const std::optional<std::string>& name) {
    if (name) {
        defaults_->setText(userFriendlyNameKey, *name);
    } else {
        defaults_->remove(userFriendlyNameKey);
    }
}

}  // namespace korvel
