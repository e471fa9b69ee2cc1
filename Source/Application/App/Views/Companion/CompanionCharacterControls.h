#pragma once

#include <QWidget>

#include "Views/Companion/OskaNativeSpriteView.h"

namespace korvel {

class CompanionDesktopViewModel;
class CompanionExitApplicationButton;
class CompanionPetDragView;
class CompanionSessionWindowButton;
class CompanionSettingsWindowButton;
class CompanionVoiceChatButton;
class Executor;
class OskaSpriteView;
class PrivateModeButton;

// What runs and draws the character: the clock of the sprite's playback, of the pointer handle's
// click timing and of the hover labels; the sprite's caches (none: the process-wide ones, which
// are bound to the main executor) and its sheets (none: the bundled ones).
struct CompanionCharacterResources {
    Executor* clock = nullptr;
    CompanionMotionCache* motionCache = nullptr;
    NYLAMouthFrameCache* mouthFrames = nullptr;
    OskaNativeSpriteView::AtlasSource atlases;
};

// The companion's character with its buttons ("companion-character-controls"), as wide as its
// parent gives it and as high as the sprite: the sprite centred in its column (the sprite's width
// and 120 points more) under the transparent pointer handle, the left column at the column's
// bottom-leading corner (exit, Settings window, Session window with the attention text; only in
// message mode with the composer shown) and the right column at its bottom-trailing corner
// (Private Mode and, while it is included, the voice-chat button). `refresh` shows the view
// model's values of now; the sprite is handed new inputs only when they changed. The panel keeps
// one for all its contents, so that changing the content neither reloads the sprite nor plays its
// last motion again. The character takes keyboard focus (a ring around the sprite shows
// it when the keyboard moved it there) and Space or Return is a click on it. Main thread only; the
// view model and the clock must outlive it.
class CompanionCharacterControls final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* identifier = "companion-character-controls";
    static constexpr int columnInset = 8;
    static constexpr int columnSpacing = 8;

    // `resources` has a clock.
    CompanionCharacterControls(CompanionDesktopViewModel& view, const CompanionCharacterResources& resources, QWidget* parent = nullptr);

    void refresh();
    bool includesVoiceChat() const { return includesVoiceChat_; }
    void setIncludesVoiceChat(bool includes);

    OskaSpriteView* sprite() const { return sprite_; }
    CompanionPetDragView* handle() const { return handle_; }
    QWidget* characterColumn() const { return column_; }
    QWidget* leftColumn() const { return left_; }
    QWidget* rightColumn() const { return right_; }
    CompanionExitApplicationButton* exitButton() const { return exit_; }
    CompanionSettingsWindowButton* settingsWindowButton() const { return settingsWindow_; }
    CompanionSessionWindowButton* sessionWindowButton() const { return sessionWindow_; }
    PrivateModeButton* privateModeButton() const { return privateMode_; }
    CompanionVoiceChatButton* voiceChatButton() const { return voiceChat_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    CompanionDesktopViewModel& view_;
    QWidget* column_;
    OskaSpriteView* sprite_;
    CompanionPetDragView* handle_;
    QWidget* left_;
    CompanionExitApplicationButton* exit_;
    CompanionSettingsWindowButton* settingsWindow_;
    CompanionSessionWindowButton* sessionWindow_;
    QWidget* right_;
    PrivateModeButton* privateMode_;
    CompanionVoiceChatButton* voiceChat_;
    bool includesVoiceChat_ = true;
    bool showsFocusRing_ = false;
    bool hasInputs_ = false;
};

}  // namespace korvel
