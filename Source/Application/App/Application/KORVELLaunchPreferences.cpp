/*
 * Keeps the stored destination and the one in memory in step. Creation starts from `sessionWindow`
 * and lets stored text override it. The setter writes the defaults, then memory, then notifies, so
 * a listener that asks for the destination already reads the new value.
 */
#include "Application/KORVELLaunchPreferences.h"

#include "Foundation/StandardUserDefaults.h"

namespace korvel {

KORVELLaunchPreferences::KORVELLaunchPreferences(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {
    const std::optional<std::string> stored = defaults_->text(destinationKey);
    if (!stored) return;
    destination_ = *stored == rawValue(KORVELLaunchDestination::companion) ? KORVELLaunchDestination::companion
                                                                                 : KORVELLaunchDestination::sessionWindow;
    const std::string_view raw = rawValue(destination_);
    if (*stored != raw) defaults_->setText(destinationKey, raw);
}

void KORVELLaunchPreferences::setDestination(KORVELLaunchDestination destination) {
    defaults_->setText(destinationKey, rawValue(destination));
    if (destination == destination_) return;
    destination_ = destination;
    changes_.notifyChanged();
}

std::shared_ptr<KORVELLaunchPreferences> KORVELLaunchPreferences::shared() {
    // Built on the first call, so the standard user defaults are not read before something asks
    // for the preference.
    static const std::shared_ptr<KORVELLaunchPreferences> preferences = std::make_shared<KORVELLaunchPreferences>(standardUserDefaults());
    return preferences;
}

}  // namespace korvel
