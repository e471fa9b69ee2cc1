#pragma once

#include <optional>
#include <set>
#include <string>

#include "Companion/CompanionAnimation.h"
#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionTarinOutfit.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "Reader/ReaderSpeechProgress.h"

namespace korvel {

// A one-shot request to play an animation; a new `id` asks for it again.
struct CompanionMotionEvent {
    UUID id;
    CompanionAnimation animation = CompanionAnimation::idle;

    friend bool operator==(const CompanionMotionEvent&, const CompanionMotionEvent&) = default;
};

// Everything that decides how the companion sprite is drawn; the sprite is drawn again only when
// this value changes. Sizes in points; `lookDirection` is a sector out of `lookSectorCount`. The
// Reader's cue publisher counts by identity: another publisher is a change even when it holds
// the same cue.
struct CompanionSpritePresentation {
    KORVELCompanionCharacter character = KORVELCompanionCharacter::oska;
    CompanionDressColour dressColour = CompanionDressColour::blue;
    CompanionTarinOutfit tarinOutfit = CompanionTarinOutfit::black;
    CompanionAnimation animation = CompanionAnimation::idle;
    double size = 0;
    bool isAnimating = false;
    std::optional<int> lookDirection;
    int lookSectorCount = 0;
    std::optional<CompanionMotionEvent> event;
    bool isListening = false;
    const ReaderSpeechProgress* speechProgress = nullptr;
    std::set<std::string> speechSourceIDs;

    friend bool operator==(const CompanionSpritePresentation&, const CompanionSpritePresentation&) = default;
};

}  // namespace korvel
