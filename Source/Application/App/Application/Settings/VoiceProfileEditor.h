#pragma once

#include <string>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Which profile-name prompt the Reader page shows: saving the present reader settings as a new
// profile, or renaming the profile with `renamedProfile`.
struct VoiceProfileEditor {
    enum class Kind { save, rename };
    Kind kind = Kind::save;
    UUID renamedProfile{};

    static VoiceProfileEditor save() { return {}; }
    static VoiceProfileEditor rename(const UUID& profile) { return {Kind::rename, profile}; }

    // "save", or "rename-" and the profile's upper-case UUID.
    std::string identity() const;

    friend bool operator==(const VoiceProfileEditor&, const VoiceProfileEditor&) = default;
};

}  // namespace korvel
