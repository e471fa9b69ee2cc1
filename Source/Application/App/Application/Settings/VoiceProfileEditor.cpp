/*
 * Builds a text key that tells the save prompt from each profile's rename prompt.
 */
#include "Application/Settings/VoiceProfileEditor.h"

namespace korvel {

std::string VoiceProfileEditor::identity() const {
    if (kind == Kind::save) return "save";
    return "rename-" + renamedProfile.uuidString();
}

}  // namespace korvel
