/*
 * Maps a chat role to its lower-case template name; a value outside the enum reads as "user".
 */
#include "KORVELModels/Chat.h"

namespace korvel::models::Chat {

std::string_view roleName(Role role) {
    switch (role) {
    case Role::user: return "user";
    case Role::assistant: return "assistant";
    case Role::system: return "system";
    case Role::tool: return "tool";
    }
    return "user";
}

}  // namespace korvel::models::Chat
