#pragma once

#include <string>
#include <string_view>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The identifiers under which the application shell registers each window's state with the
// command router, and which menu commands name as the key window.
namespace WorkspaceWindowIdentifiers {

inline constexpr std::string_view primaryWorkspace = "tech.quillmark.korvel.tessary.primary-workspace";
inline constexpr std::string_view companionDesktop = "korvel.tessary.companion.desktop";
inline constexpr std::string_view detachedSessionPrefix = "tech.quillmark.korvel.tessary.session.";

// The detached window of one Session: the prefix and the Session's upper-case UUID.
inline std::string detachedSession(const UUID& sessionID) { return std::string(detachedSessionPrefix) + sessionID.uuidString(); }

}  // namespace WorkspaceWindowIdentifiers

}  // namespace korvel
