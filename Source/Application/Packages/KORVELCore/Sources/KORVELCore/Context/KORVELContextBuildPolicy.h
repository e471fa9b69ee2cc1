#pragma once

#include <cstdint>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The limits the context builder applies when it adds earlier turns to a request. Reading a
// policy does not check it; the builder refuses values below 1.
struct KORVELContextBuildPolicy {
    // Ceiling, in user-perceived characters, on the transmitted text once earlier turns are added.
    // The current request and its attachments are never cut to meet it.
    std::int64_t maximumTransmittedCharacters = 12000;
    // How many of the most recent eligible turns the recent-turn strategies consider.
    std::int64_t recentTurnLimit = 6;

    // The one policy in use: 12000 characters, 6 turns.
    static constexpr KORVELContextBuildPolicy provisionalV1() { return {12000, 6}; }

    friend bool operator==(const KORVELContextBuildPolicy&, const KORVELContextBuildPolicy&) = default;
};

// Both keys required.
JSON toJSON(const KORVELContextBuildPolicy& policy);
void fromJSON(const JSON& json, KORVELContextBuildPolicy& out);

}  // namespace korvel
