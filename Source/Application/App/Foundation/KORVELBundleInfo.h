#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// What a program's build records about it: a JSON object whose keys "identifier", "version" and
// "build" hold the program's identifier, its version text and its build number, and, when a
// record has one, "displayName" the name shown to people. The build writes
// the running program's own record; other records come from elsewhere (another copy, a test) and
// may lack keys or hold values of other types.
struct KORVELBundleInfo {
    static constexpr const char* identifierKey = "identifier";
    static constexpr const char* versionKey = "version";
    static constexpr const char* buildKey = "build";
    // The name shown to people, when the record has one.
    static constexpr const char* displayNameKey = "displayName";

    JSON info = JSON::object();

    // The record of the running program, as its build wrote it.
    static const KORVELBundleInfo& main();

    // The text under `key`; none when the key is missing or holds another type.
    std::optional<std::string> text(const char* key) const;
    std::optional<std::string> identifier() const { return text(identifierKey); }
};

}  // namespace korvel
