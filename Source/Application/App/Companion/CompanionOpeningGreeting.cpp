/*
 * Settles the salutation first, then appends one fixed introduction chosen by the character.
 */
#include "Companion/CompanionOpeningGreeting.h"

#include "KORVELCore/Sessions/KORVELUserFriendlyName.h"

namespace korvel {

std::string CompanionOpeningGreeting::message(KORVELCompanionCharacter character, const std::optional<std::string>& userFriendlyName) {
    const std::optional<std::string> name = KORVELUserFriendlyName::normalized(userFriendlyName);
    std::string text = name ? "Hello, " + *name + "." : std::string("Hello,");
    switch (character) {
        case KORVELCompanionCharacter::oska:
            text += " I\u2019m NYLA, your personal AI Assistant. I\u2019m here to help. What would you like to do?";
            break;
        case KORVELCompanionCharacter::korvel:
            text += " I\u2019m KORVEL, your personal AI Assistant. Systems ready. What can we explore?";
            break;
        case KORVELCompanionCharacter::tarin:
            text += " I\u2019m TARIN, your personal AI Assistant. What can I help you with?";
            break;
    }
    return text;
}

}  // namespace korvel
