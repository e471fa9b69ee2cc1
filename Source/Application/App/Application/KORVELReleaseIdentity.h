#pragma once

#include <string>

#include "Foundation/KORVELBundleInfo.h"

namespace korvel {

// The application's version texts as settings, the first-run consent record and the
// announcements audience show and record them.
namespace KORVELReleaseIdentity {

inline constexpr const char* unavailable = "Unavailable";

// The bundle's version text ("version"), or "Unavailable" when it is missing or not text.
std::string productVersion(const KORVELBundleInfo& bundle = KORVELBundleInfo::main());
// The bundle's build number ("build"), or "Unavailable" when it is missing or not text.
std::string buildNumber(const KORVELBundleInfo& bundle = KORVELBundleInfo::main());

}  // namespace KORVELReleaseIdentity

}  // namespace korvel
