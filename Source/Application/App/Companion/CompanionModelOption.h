#pragma once

#include <string>

#include "Companion/CompanionModelChoice.h"

namespace korvel {

// One model a companion character can be given, as the companion pickers list it: the choice,
// its title ("Local · <name>" or "<connection> · <model>") and whether it is Local or Client.
struct CompanionModelOption {
    enum class Kind { local, client };

    CompanionModelChoice choice;
    std::string title;
    Kind kind = Kind::local;

    friend bool operator==(const CompanionModelOption&, const CompanionModelOption&) = default;
};

}  // namespace korvel
