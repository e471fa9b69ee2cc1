#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "Application/Companion/CompanionDesktopViewModel.h"
#include "Foundation/ChangeNotifier.h"
#include "Views/Companion/CompanionCharacterControls.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

class CompanionCallView;
class CompanionCallWorkspace;
class CompanionDesktopActionsRow;
class CompanionVoiceChatSummary;
class CompanionVoiceConversation;
class CompanionWelcomeStack;
class Executor;
class KORVELPersonalisationPreferences;
class ObservationBridge;
class SessionWorkspaceView;

// What the host gives the companion's desktop view besides its model, Reader and state.
struct CompanionDesktopViewOptions {
    // Run by the exit button; none: the application quits.
    std::function<void()> requestApplicationTermination;
    int lookSectorCount = CompanionDesktopViewModel::defaultLookSectorCount;
    // Runs the sprite, the pointer handle's click timing and the hover labels; none: the
    // model's main executor.
    Executor* clock = nullptr;
    // The sprite's caches; none: the process-wide ones, bound to the main executor.
    CompanionMotionCache* motionCache = nullptr;
    NYLAMouthFrameCache* mouthFrames = nullptr;
    // The sprite's sheets; none: the bundled ones.
    OskaNativeSpriteView::AtlasSource atlases;
    // What the voice-chat button's calls run over; none: the view's own over the model.
    std::shared_ptr<CompanionCallWorkspace> callWorkspace;
    // None: the application's shared one.
    std::shared_ptr<KORVELPersonalisationPreferences> personalisation;
    // The desktop's setting to reduce motion; none: whether the desktop turned animations off.
    std::function<bool()> reduceMotion;
    // The call surface's clock for its timer; none: the system's.
    std::function<Date()> callClock;
};

// The root view of the companion's floating panel ("companion-desktop", one accessible container
// named after the character: "NYLA desktop companion"). It fills the panel with one content: the
// call surface during a voice call (the character without the voice-chat button), the companion
// presentation of the Session its window state selects (made anew for another Session, with the
// character, the actions row and the voice chat summary of this view), or else the welcome stack.
//
// Everything it shows comes from its view model, shown again on the next turn of the event loop
// after anything the view model read changed (the workspace model, the Reader, the desktop state
// and its window state, call controller and voice conversation, the preferences); each pass first
// runs the view model's change hooks. Coming on screen and leaving it are the view model's
// appearance. Main thread only; the model, Reader and state must outlive it.
class CompanionDesktopView final : public QWidget {
    Q_OBJECT

public:
    using Options = CompanionDesktopViewOptions;

    static constexpr const char* identifier = CompanionDesktopViewModel::accessibilityIdentifier;

    CompanionDesktopView(WorkspaceModel& model, std::shared_ptr<ReaderService> reader, std::shared_ptr<CompanionDesktopState> state,
                         Options options = {}, QWidget* parent = nullptr);
    ~CompanionDesktopView() override;

    CompanionDesktopViewModel& viewModel() { return *view_; }
    CompanionDesktopViewModel::Content content() const { return shownContent_; }

    // The content shown now; the others are none.
    CompanionCallView* callView() const;
    SessionWorkspaceView* sessionView() const;
    CompanionWelcomeStack* welcome() const;
    // The character with its buttons, in whichever content is shown.
    CompanionCharacterControls* characterControls() const;
    // The actions row and the voice chat summary handed to the Session view.
    CompanionDesktopActionsRow* actionsRow() const;
    CompanionVoiceChatSummary* sessionSummary() const;

    // Shows everything as it is now.
    void refresh();
    // The desktop's setting to reduce motion changed.
    void reduceMotionSettingChanged() { scheduleRefresh(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Choice {
        CompanionDesktopViewModel::Content content = CompanionDesktopViewModel::Content::welcome;
        std::optional<KORVELSession> session;
    };

    void observe();
    void bridgeConversation();
    void scheduleRefresh();
    void show(const Choice& choice);
    void clearContent();
    void refreshParts();
    void observeRead(const std::set<std::string_view>& properties);

    std::shared_ptr<CompanionCallWorkspace> callWorkspace_;
    std::unique_ptr<CompanionDesktopViewModel> view_;
    CompanionCharacterResources resources_;
    std::function<bool()> reduceMotion_;
    std::function<Date()> callClock_;

    CompanionDesktopViewModel::Content shownContent_ = CompanionDesktopViewModel::Content::welcome;
    bool hasContent_ = false;
    QPointer<CompanionCallView> call_;
    QPointer<SessionWorkspaceView> session_;
    QPointer<CompanionWelcomeStack> welcome_;
    QPointer<CompanionCharacterControls> character_;
    QPointer<CompanionDesktopActionsRow> actions_;
    QPointer<CompanionVoiceChatSummary> summary_;

    std::vector<ObservationBridge*> bridges_;
    QPointer<ObservationBridge> conversationBridge_;
    QPointer<ObservationBridge> inputBridge_;
    const CompanionVoiceConversation* bridgedConversation_ = nullptr;
    std::set<std::string_view> observed_;
    std::vector<ChangeNotifier::Subscription> subscriptions_;
    bool refreshQueued_ = false;
    bool refreshing_ = false;
};

}  // namespace korvel
