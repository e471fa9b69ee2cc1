#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The Client connection and model a Session answers through. Plain value: no checks, no
// normalisation.
struct KORVELProviderTarget {
    UUID connectionID;
    std::string modelID;
    std::optional<UUID> configurationVersion;  // the connection version the target was made for

    friend bool operator==(const KORVELProviderTarget& a, const KORVELProviderTarget& b);
};

// What one Client request was actually sent with.
struct KORVELProviderRequestIdentity {
    KORVELProviderTarget target;
    UUID configurationVersion;
    std::string connectionName;
    std::string baseURL;
    std::string protocolName;

    friend bool operator==(const KORVELProviderRequestIdentity& a, const KORVELProviderRequestIdentity& b);
};

JSON toJSON(const KORVELProviderTarget& target);
void fromJSON(const JSON& json, KORVELProviderTarget& out);
JSON toJSON(const KORVELProviderRequestIdentity& identity);
void fromJSON(const JSON& json, KORVELProviderRequestIdentity& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELProviderTarget> {
    std::size_t operator()(const korvel::KORVELProviderTarget& target) const noexcept;
};
template <>
struct std::hash<korvel::KORVELProviderRequestIdentity> {
    std::size_t operator()(const korvel::KORVELProviderRequestIdentity& identity) const noexcept;
};
