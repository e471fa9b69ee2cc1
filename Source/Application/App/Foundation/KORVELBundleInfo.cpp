#include "Foundation/KORVELBundleInfo.h"

namespace korvel {

// main() is written by the build (KORVELBundleInfoMain.cpp.in).

std::optional<std::string> KORVELBundleInfo::text(const char* key) const {
    if (!info.is_object()) return std::nullopt;
    const auto found = info.find(key);
    if (found == info.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace korvel
