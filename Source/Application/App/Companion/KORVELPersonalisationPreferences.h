#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// The user's personalisation settings: the User Friendly Name, the form of address the assistant
// and the companions use. Kept under "korvel.tessary.personalisation.userFriendlyName" as the
// draft of KORVELUserFriendlyName (spaces for white space, no control or format characters, at
// most 80 characters and 320 bytes); the places that use it apply `normalized` themselves.
//
// Observation: reading `friendlyName` records a read of the property "friendlyName", heard (and
// then told through `changes()`) only when the name changes, by this object's write or by any
// write to the key through the same store. Confined to the thread that made it, the main thread;
// `shared()` is the application's one instance over the standard user defaults.
class KORVELPersonalisationPreferences final {
public:
    static constexpr std::string_view userFriendlyNameKey = "korvel.tessary.personalisation.userFriendlyName";

    // Takes the draft of the stored text ("" when the key holds none); writes nothing, so a
    // stored text the draft would change keeps its stored form until the next write.
    explicit KORVELPersonalisationPreferences(std::shared_ptr<UserDefaults> defaults);
    KORVELPersonalisationPreferences(const KORVELPersonalisationPreferences&) = delete;
    KORVELPersonalisationPreferences& operator=(const KORVELPersonalisationPreferences&) = delete;

    static std::shared_ptr<KORVELPersonalisationPreferences> shared();

    // The name in its draft form, runs of spaces and spaces at the ends kept; "" for none.
    const std::string& friendlyName() const { return storedName_(); }
    // Keeps the draft of `name` and stores it under the key on every call, "" included.
    void setFriendlyName(std::string_view name);

    // The text under the key exactly as stored; none when it was never set. The request path
    // normalises it before use.
    std::optional<std::string> storedName() const { return defaults_->text(userFriendlyNameKey); }
    // Stores `name` as it is; none removes the key. Heard like any write to the key.
    void setStoredName(const std::optional<std::string>& name);

    ObservationRegistrar& registrar() { return registrar_; }
    ChangeNotifier& changes() { return changes_; }

private:
    std::shared_ptr<UserDefaults> defaults_;
    OwningThreadExecutor thread_;  // the registrar's: the owning thread; it runs no jobs
    ObservationRegistrar registrar_{thread_};
    Observed<std::string> storedName_;
    ChangeNotifier changes_;
    ObservationRegistrar::Subscription forwarding_;
    UserDefaults::Observation keyChanges_;
};

}  // namespace korvel
