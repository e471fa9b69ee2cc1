#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionPresentation.h"
#include "Companion/CompanionAnimation.h"
#include "Companion/CompanionSize.h"
#include "Companion/CompanionSpritePresentation.h"
#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

class CompanionCallWorkspace;
class CompanionDesktopState;
class KORVELPersonalisationPreferences;
class ReaderService;
class WorkspaceModel;

// What the floating companion panel shows and does, without a window: which of its three contents
// it shows (the call, the selected Session, or the welcome stack of greeting, character, composer
// capsule and notices), the character's sprite and sizes, the texts of its buttons and notices, the
// voice-chat summary of the last call, and every action of its buttons and menus. It also plays
// the character's one-shot motions: the greeting wave once per appearance, the wave after a change
// of character, the reactions to clicks and drags, and one reaction to each finished reply.
//
// Everything shown is read anew from the workspace model, the Reader, the companion's desktop
// state (its preferences, voice conversation and call controller) and the personalisation
// preferences. The view state (the pending motion, the gaze, whether this appearance waved and
// the last answered turn) is its own; `changes()` tells of every change of it. The panel calls
// `appeared()` and `disappeared()` as it comes and goes, and `evaluate()` after anything it
// observes changed: that runs the hooks of the values watched for changes, comparing each with its
// value at the previous evaluation; the first evaluation only records them.
//
// Main thread only; the model must outlive it.
class CompanionDesktopViewModel {
public:
    // The three contents of the panel.
    enum class Content { call, session, welcome };

    // The character's sizes in points: the sprite's height and width (one 192 × 208 cell scaled
    // to the height) and the column the character stands in with its buttons.
    struct Metrics {
        double height = 0;
        double spriteWidth = 0;
        double columnWidth = 0;
        static Metrics forSize(CompanionSize size);
    };

    // The saving status row of the voice-chat summary, for the ended call of the conversation.
    struct SaveStatusRow {
        UUID sessionID;
        bool showsProgress = false;
        // None while the saving state is idle.
        std::optional<std::string> text;
        std::optional<std::string> symbol;
        bool isWarning = false;
        // "Open in Sessions" is offered while the call's Session exists.
        bool offersOpenInSessions = false;
        friend bool operator==(const SaveStatusRow&, const SaveStatusRow&) = default;
    };

    // The responses toggle of the actions row.
    struct ResponsesToggle {
        std::string symbol;
        std::string help;
        std::string accessibilityLabel;
    };

    // One entry of the options menu.
    struct MenuItem {
        enum class Kind { pauseResume, stopReading, readLatest, openInKORVEL, divider, settings, hide };
        Kind kind = Kind::divider;
        std::string title;
        std::string symbol;
        bool enabled = true;
        friend bool operator==(const MenuItem&, const MenuItem&) = default;
    };

    static constexpr const char* accessibilityIdentifier = "companion-desktop";
    static constexpr const char* characterControlsIdentifier = "companion-character-controls";
    static constexpr const char* greetingIdentifier = "companion-welcome-greeting";
    static constexpr const char* startChatIdentifier = "companion-start-chat";
    static constexpr const char* noticeIdentifier = "companion-application-notice";
    static constexpr const char* endReasonIdentifier = "companion-voice-chat-end-reason";
    static constexpr const char* saveStatusIdentifier = "companion-voice-chat-save-status";
    static constexpr const char* responsesToggleIdentifier = "companion-responses-toggle";
    static constexpr const char* readingProfileIssueIdentifier = "companion-reading-profile-issue";
    static constexpr const char* optionsIdentifier = "companion-desktop-options";
    static constexpr const char* pauseResumeIdentifier = "companion-pause-resume-menu";

    static constexpr const char* startChatTitle = "Start a new chat\u2026";
    static constexpr const char* noticeTitle = "KORVEL status";
    static constexpr const char* voiceChatHint = "Start a hands-free conversation using the current Files to Send selection";
    static constexpr const char* savingText = "Saving voice chat\u2026";
    static constexpr const char* savedText = "Voice chat saved";
    static constexpr const char* saveUnconfirmedText = "Voice chat saving could not be confirmed.";
    static constexpr const char* optionsHelp = "Reading and Companion Mode options";

    static constexpr int defaultLookSectorCount = 64;

    // `callWorkspace` is what the voice-chat button's calls run over (the application's wraps the
    // model) and must be given. Without `personalisation` the application's shared one gives the
    // user's friendly name.
    CompanionDesktopViewModel(WorkspaceModel& model, std::shared_ptr<ReaderService> reader, std::shared_ptr<CompanionDesktopState> state,
                              std::shared_ptr<CompanionCallWorkspace> callWorkspace,
                              std::shared_ptr<KORVELPersonalisationPreferences> personalisation = nullptr,
                              int lookSectorCount = defaultLookSectorCount);
    CompanionDesktopViewModel(const CompanionDesktopViewModel&) = delete;
    CompanionDesktopViewModel& operator=(const CompanionDesktopViewModel&) = delete;

    WorkspaceModel& model() const { return model_; }
    ReaderService& reader() const { return *reader_; }
    CompanionDesktopState& state() const { return *state_; }
    const std::shared_ptr<ReaderService>& sharedReader() const { return reader_; }
    KORVELPersonalisationPreferences& personalisation() const { return *personalisation_; }

    // Run by the exit button; the panel installs the application's termination.
    std::function<void()> requestApplicationTermination;
    // The desktop's setting to reduce motion; it suppresses every motion.
    bool reduceMotion = false;

    // Told after every change of the view state below.
    ChangeNotifier& changes() { return changes_; }

    // ---- View state ----
    const std::optional<CompanionMotionEvent>& motionEvent() const { return motionEvent_; }
    const std::optional<int>& lookDirection() const { return lookDirection_; }
    bool hasWavedForCurrentAppearance() const { return hasWavedForCurrentAppearance_; }
    const std::optional<UUID>& lastTerminalReactionID() const { return lastTerminalReactionID_; }
    int lookSectorCount() const { return lookSectorCount_; }

    // ---- What the panel shows ----
    // What the companion shows of the call's Session in call mode, else of the selected one.
    CompanionPresentation presentation() const;
    Content content() const;
    // The selected Session the panel shows in message mode, when it exists.
    std::optional<KORVELSession> shownSession() const;
    // The current character's display name, and the panel's accessible name.
    std::string name() const;
    std::string accessibilityLabel() const { return name() + " desktop companion"; }
    Metrics metrics() const;

    // The welcome stack (greeting bubble, composer capsule, notices and summary) and the left
    // button column, by the panels' flags; the left column in every content but the call.
    bool showsGreeting() const;
    bool showsComposerCapsule() const;
    bool showsNotices() const;
    // The exit, Settings-window and Session-window buttons: in message mode with the composer shown.
    bool showsLeftColumn() const;
    // The voice-chat button stands in the right column outside the call.
    bool showsVoiceChatButton() const { return content() != Content::call; }
    std::string greeting() const;

    // The sprite as the character column draws it.
    CompanionSpritePresentation sprite(const CompanionPresentation& presentation, bool isVisible = true) const;

    // The text the Session-window button carries while both panels are closed.
    std::optional<std::string> compactAttention() const;
    // The model's error, else its configuration error, else its fallback notice.
    std::optional<std::string> applicationNotice() const;

    // The voice-chat summary shows while a panel is open.
    bool showsVoiceChatSummary() const { return showsNotices(); }
    std::optional<std::string> summaryEndReason() const;
    std::optional<SaveStatusRow> summarySaveStatus() const;

    // Why a call cannot start now, if anything; it disables the voice-chat button and is its hint.
    std::optional<std::string> voiceChatStartIssue() const;
    std::string voiceChatAccessibilityHint() const;

    // ---- The actions row and the options menu of a shown Session ----
    // The status shows in the row while a request can be stopped or an answer is read.
    static bool showsStatusInActions(const CompanionPresentation& presentation);
    ResponsesToggle responsesToggle() const;
    std::optional<std::string> readingProfileIssue() const;
    std::string optionsTitle() const { return name() + " Options"; }
    // The subject of the menu's pause control.
    std::string pauseResumeSubject() const { return name() + "\u2019s reply"; }
    std::vector<MenuItem> options(const CompanionPresentation& presentation) const;
    // Runs an entry of the menu built from `displayed`.
    void perform(MenuItem::Kind kind, const CompanionPresentation& displayed);

    // ---- Lifecycle and reactions ----
    void appeared();
    void disappeared();
    void evaluate();
    // The one gate of every motion: only for an enabled companion whose character animates, and
    // never while motion is reduced. Every motion is a new event.
    void triggerMotion(CompanionAnimation animation);
    void waveOnAppearance();
    // At most one motion for each assistant turn that just became terminal in the same Session.
    void reactToTerminalTransition(const CompanionPresentation& from, const CompanionPresentation& to);

    // ---- The pointer handle ----
    void click();
    void doubleClick();
    // `distance`: how far the panel moved horizontally, positive to the right.
    void dragCompleted(double distance);
    void lookDirectionChanged(std::optional<int> sector);

    // ---- Buttons ----
    void exitApplication();
    void toggleSettingsWindow();
    void openSessionWindow();
    void startVoiceChat();
    void openSettings();
    // A new conversation for the current character, then the composer's focus; its Session.
    std::optional<UUID> createConversation();
    void openKORVEL();
    // Clears the model's message equal to `shown`, the one the notice showed, if still set.
    void dismissNotice(const std::string& shown);
    void openEndedCallInSessions();
    void toggleResponses();
    void showResponses();
    void hideResponses();
    // The Session view's request to show a Session in the Session window.
    void openDetachedSession(const UUID& sessionID);

private:
    struct Watched {
        bool enabled = false;
        KORVELCompanionCharacter character = KORVELCompanionCharacter::oska;
        std::optional<UUID> selectedSessionID;
        CompanionPresentation presentation;
    };

    void resetAppearance();
    void changed() { changes_.notifyChanged(); }

    WorkspaceModel& model_;
    std::shared_ptr<ReaderService> reader_;
    std::shared_ptr<CompanionDesktopState> state_;
    std::shared_ptr<CompanionCallWorkspace> callWorkspace_;
    std::shared_ptr<KORVELPersonalisationPreferences> personalisation_;
    int lookSectorCount_;
    ChangeNotifier changes_;

    std::optional<CompanionMotionEvent> motionEvent_;
    std::optional<int> lookDirection_;
    bool hasWavedForCurrentAppearance_ = false;
    std::optional<UUID> lastTerminalReactionID_;
    std::optional<Watched> watched_;
};

}  // namespace korvel
