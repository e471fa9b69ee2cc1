#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// What opens at start-up: the companion or the Session window.
enum class KORVELLaunchDestination { companion, sessionWindow };

template <>
struct EnumCoding<KORVELLaunchDestination> {
    using D = KORVELLaunchDestination;
    static constexpr std::array<std::pair<D, std::string_view>, 2> cases{{{D::companion, "companion"}, {D::sessionWindow, "sessionWindow"}}};
};

// The start-up destination, stored under "korvel.tessary.launchDestination" as its raw value.
// Reading it at creation: nothing stored means `sessionWindow` and writes nothing; "companion"
// means `companion`; any other text means `sessionWindow` and is rewritten "sessionWindow" at
// once. Every assignment stores the value, an unchanged one too; only a change is told through
// `changes()`. One shared instance over the standard user defaults. Main thread only.
class KORVELLaunchPreferences final {
public:
    static constexpr std::string_view destinationKey = "korvel.tessary.launchDestination";

    explicit KORVELLaunchPreferences(std::shared_ptr<UserDefaults> defaults);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    KORVELLaunchDestination destination() const { return destination_; }
    void setDestination(KORVELLaunchDestination destination);

    ChangeNotifier& changes() { return changes_; }

    static std::shared_ptr<KORVELLaunchPreferences> shared();

private:
    std::shared_ptr<UserDefaults> defaults_;
    KORVELLaunchDestination destination_ = KORVELLaunchDestination::sessionWindow;
    ChangeNotifier changes_;
};

}  // namespace korvel
