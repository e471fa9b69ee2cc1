#pragma once

#include <memory>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"

namespace korvel {

// The process's standard user defaults: the one JSONFileUserDefaults over
// JSONFileUserDefaults::defaultPath(), made on first use and shared by everyone who reads or writes
// the user's preferences. A second store on the same file would overwrite this one's keys, so
// nothing else opens it. Thread-safe.
std::shared_ptr<JSONFileUserDefaults> standardUserDefaults();

}  // namespace korvel
