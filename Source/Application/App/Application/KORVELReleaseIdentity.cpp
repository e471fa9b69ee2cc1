/*
 * Both lookups read the bundle anew and keep nothing, so a fallback for one text leaves the other
 * unaffected.
 */
#include "Application/KORVELReleaseIdentity.h"

namespace korvel::KORVELReleaseIdentity {

std::string productVersion(const KORVELBundleInfo& bundle) {
    return bundle.text(KORVELBundleInfo::versionKey).value_or(unavailable);
}

std::string buildNumber(const KORVELBundleInfo& bundle) {
    return bundle.text(KORVELBundleInfo::buildKey).value_or(unavailable);
}

}  // namespace korvel::KORVELReleaseIdentity
