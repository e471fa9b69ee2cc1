/*
 * Decides when a wave is requested and when it is dropped, and combines the pending event and
 * pointer direction with the preferences into the sprite's presentation. The launcher reports a
 * change here first and asks for the presentation afterwards.
 */
#include "Views/Workspace/DefaultCompanionLauncherState.h"

#include "Companion/CompanionPreferences.h"

namespace korvel {

void DefaultCompanionLauncherState::waveOnAppearance(bool showsSidebarCompanion, bool reduceMotion) {
    // A suppressed wave leaves an earlier event in place; dropping one is the work of clear().
    if (!showsSidebarCompanion || reduceMotion) return;
    // The random identifier makes this event differ from the previous one, although both ask for
    // the same animation.
    motionEvent_ = CompanionMotionEvent{UUID::random(), CompanionAnimation::waving};
}

void DefaultCompanionLauncherState::showsSidebarCompanionChanged(bool showsSidebarCompanion, bool reduceMotion) {
    if (showsSidebarCompanion) {
        waveOnAppearance(true, reduceMotion);
    } else {
        clear();
    }
}

void DefaultCompanionLauncherState::defaultCharacterChanged(bool showsSidebarCompanion, bool reduceMotion) {
    // The pointer direction goes even when no wave follows.
    cursorDirection_.reset();
    waveOnAppearance(showsSidebarCompanion, reduceMotion);
}

void DefaultCompanionLauncherState::reduceMotionChanged(bool reduceMotion) {
    if (reduceMotion) clear();
}

CompanionSpritePresentation DefaultCompanionLauncherState::spritePresentation(const CompanionPreferences& preferences,
                                                                              CompanionAnimation animation, double artworkSize,
                                                                              bool reduceMotion) const {
    const KORVELCompanionCharacter character = preferences.defaultCharacter();
    CompanionSpritePresentation presentation;
    presentation.character = character;
    presentation.dressColour = preferences.dressColour(character);
    presentation.tarinOutfit = preferences.tarinOutfit(character);
    presentation.animation = animation;
    // The size shrinks by 192/208, so an artwork size of 104 gives 96.
    presentation.size = artworkSize * 192.0 / 208.0;
    presentation.isAnimating = !reduceMotion;
    // With reduced motion the figure neither animates nor follows the pointer, whatever direction
    // is stored.
    presentation.lookDirection = reduceMotion ? std::nullopt : cursorDirection_;
    presentation.lookSectorCount = lookSectorCount;
    presentation.event = motionEvent_;
    presentation.isListening = false;
    presentation.speechProgress = nullptr;
    return presentation;
}

std::string DefaultCompanionLauncherState::displayName(KORVELCompanionCharacter character) {
    switch (character) {
        case KORVELCompanionCharacter::oska: return "NYLA";
        case KORVELCompanionCharacter::korvel: return "KORVEL";
        case KORVELCompanionCharacter::tarin: return "TARIN";
    }
    // Reached for a value outside the enumerators.
    return "KORVEL";
}

}  // namespace korvel
