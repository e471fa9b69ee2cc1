#pragma once

#include <optional>
#include <string>

#include "Companion/CompanionSpritePresentation.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

class CompanionPreferences;

// What the default companion launcher keeps while it is on screen — the one-shot motion request
// and the pointer's direction sector — and how it reacts to coming into view, leaving it, and
// changes of the sidebar companion setting, the default character and reduce motion. A wave is a
// new motion event every time. Main thread only.
class DefaultCompanionLauncherState final {
public:
    static constexpr int lookSectorCount = 64;

    const std::optional<CompanionMotionEvent>& motionEvent() const { return motionEvent_; }
    const std::optional<int>& cursorDirection() const { return cursorDirection_; }

    // A wave, unless the sidebar companion is off or motion is reduced.
    void waveOnAppearance(bool showsSidebarCompanion, bool reduceMotion);

    void appeared(bool showsSidebarCompanion, bool reduceMotion) { waveOnAppearance(showsSidebarCompanion, reduceMotion); }
    void disappeared() { clear(); }
    void showsSidebarCompanionChanged(bool showsSidebarCompanion, bool reduceMotion);
    void defaultCharacterChanged(bool showsSidebarCompanion, bool reduceMotion);
    // Switching it on clears; switching it off changes nothing.
    void reduceMotionChanged(bool reduceMotion);
    // The cursor tracker's report.
    void setCursorDirection(std::optional<int> sector) { cursorDirection_ = sector; }

    // The live sprite's presentation for the default character at `artworkSize` points.
    CompanionSpritePresentation spritePresentation(const CompanionPreferences& preferences, CompanionAnimation animation,
                                                   double artworkSize, bool reduceMotion) const;

    // "NYLA" for `oska`, "KORVEL" for `korvel`, "TARIN" for `tarin`.
    static std::string displayName(KORVELCompanionCharacter character);

private:
    void clear() {
        motionEvent_.reset();
        cursorDirection_.reset();
    }

    std::optional<CompanionMotionEvent> motionEvent_;
    std::optional<int> cursorDirection_;
};

}  // namespace korvel
