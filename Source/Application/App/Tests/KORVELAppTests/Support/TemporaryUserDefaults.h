#pragma once

#include <memory>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::test {

// A JSONFileUserDefaults in a temporary folder of its own, removed when the last holder lets go.
inline std::shared_ptr<JSONFileUserDefaults> temporaryUserDefaults() {
    struct Held {
        TemporaryFolder folder;
        JSONFileUserDefaults defaults{folder / "defaults.json"};
    };
    const auto held = std::make_shared<Held>();
    return std::shared_ptr<JSONFileUserDefaults>(held, &held->defaults);
}

}  // namespace korvel::test
