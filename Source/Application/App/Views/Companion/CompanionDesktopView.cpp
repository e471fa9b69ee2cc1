/*
 * Keeps one of three contents in the panel and rebuilds it only when the view model chooses
 * another kind or another Session. Each refresh evaluates the view model while recording the
 * properties it reads, swaps the content if needed, refreshes the parts, and then points the
 * observation bridges at the recorded properties. A change to one of those leads back to refresh.
 * The character widget is shared: each content borrows it, and it is taken back before that
 * content is deleted.
 */
#include "Views/Companion/CompanionDesktopView.h"

#include <QApplication>
#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>

#include "Application/Companion/CompanionCallController.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Companion/WorkspaceCompanionCallWorkspace.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionVoiceInput.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "Foundation/ObservationRegistrar.h"
#include "Reader/ReaderService.h"
#include "Views/Companion/CompanionCallFilesPopover.h"
#include "Views/Companion/CompanionCallView.h"
#include "Views/Companion/CompanionCharacterControls.h"
#include "Views/Companion/CompanionDesktopNotices.h"
#include "Views/Companion/CompanionDesktopOptions.h"
#include "Views/Companion/CompanionWelcomeStack.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/PostOnce.h"
#include "Views/Shell/QtText.h"
#include "Views/Workspace/ReaderMessageActions.h"
#include "Views/Workspace/SessionViewHost.h"
#include "Views/Workspace/SessionWorkspaceView.h"

namespace korvel {

namespace {

using Content = CompanionDesktopViewModel::Content;

// A workspace given by the host wins. The result is stored in callWorkspace_, which is declared
// before view_ and so is ready when the view model's constructor receives it.
std::shared_ptr<CompanionCallWorkspace> ownCallWorkspace(WorkspaceModel& model, std::shared_ptr<CompanionCallWorkspace> given) {
    return given ? std::move(given) : std::make_shared<WorkspaceCompanionCallWorkspace>(model);
}

// Queued, so the application quits from the event loop after the handler that asked for it has
// returned.
void quitApplication() { QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection); }

// Qt reports here whether the desktop has interface effects switched on; switched off counts as a
// wish for less motion.
bool desktopReducesMotion() { return !QApplication::isEffectEnabled(Qt::UI_General); }

}  // namespace

CompanionDesktopView::CompanionDesktopView(WorkspaceModel& model, std::shared_ptr<ReaderService> reader,
                                           std::shared_ptr<CompanionDesktopState> state, Options options, QWidget* parent)
    : QWidget(parent),
      callWorkspace_(ownCallWorkspace(model, std::move(options.callWorkspace))),
      view_(std::make_unique<CompanionDesktopViewModel>(model, std::move(reader), std::move(state), callWorkspace_,
                                                        std::move(options.personalisation), options.lookSectorCount)),
      resources_{options.clock != nullptr ? options.clock : &model.mainExecutor(), options.motionCache, options.mouthFrames,
                 std::move(options.atlases)},
      reduceMotion_(options.reduceMotion ? std::move(options.reduceMotion) : std::function<bool()>(&desktopReducesMotion)),
      callClock_(std::move(options.callClock)) {
    setObjectName(QString::fromLatin1(identifier));
    view_->requestApplicationTermination =
        options.requestApplicationTermination ? std::move(options.requestApplicationTermination) : std::function<void()>(&quitApplication);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    character_ = new CompanionCharacterControls(*view_, resources_, this);
    // Stays hidden until show() has handed it to a content, so it never appears loose in the
    // panel.
    character_->hide();
    // The bridges must exist before the first refresh, which hands them the properties it read. A
    // later refresh that reads the same set returns early from observeRead and would not make up
    // for it.
    observe();
    refresh();
}

// Takes the widgets down by hand because they hold references to *view_. Left to Qt, child widgets
// are deleted in the base class destructor, after the members, view_ among them, are gone. The
// subscriptions go first so that no notifier calls into a half-dismantled view.
CompanionDesktopView::~CompanionDesktopView() {
    subscriptions_.clear();
    clearContent();
    delete character_.data();
}

CompanionCallView* CompanionDesktopView::callView() const { return call_; }
SessionWorkspaceView* CompanionDesktopView::sessionView() const { return session_; }
CompanionWelcomeStack* CompanionDesktopView::welcome() const { return welcome_; }
CompanionCharacterControls* CompanionDesktopView::characterControls() const { return character_; }
CompanionDesktopActionsRow* CompanionDesktopView::actionsRow() const { return actions_; }
CompanionVoiceChatSummary* CompanionDesktopView::sessionSummary() const { return summary_; }

// ---- Observation ----

void CompanionDesktopView::observe() {
    CompanionDesktopState& state = view_->state();
    std::vector<ObservationRegistrar*> registrars{&view_->model().registrar(), &view_->reader().registrar(), &state.registrar(),
                                                  &state.windowState().registrar()};
    // A call controller may have no registrar; then it simply gets no bridge.
    if (ObservationRegistrar* controller = state.callController().registrar()) registrars.push_back(controller);
    for (ObservationRegistrar* registrar : registrars) {
        auto* bridge = new ObservationBridge(*registrar, this);
        connect(bridge, &ObservationBridge::changed, this, [this] { refresh(); });
        bridges_.push_back(bridge);
    }
    // These notifiers do not say which property changed, so each of them leads to a full refresh,
    // put off to a later turn.
    const auto later = [this] { scheduleRefresh(); };
    subscriptions_.push_back(state.changes().observe(later));
    subscriptions_.push_back(state.preferences().changes().observe(later));
    subscriptions_.push_back(view_->personalisation().changes().observe(later));
    subscriptions_.push_back(view_->reader().changes().observe(later));
    subscriptions_.push_back(view_->changes().observe(later));
}

// Follows the state when it swaps its voice conversation. Every refresh calls this first; the
// stored pointer is only compared, so the usual case ends at the second line. For a new
// conversation both old bridges are deleted before new ones are made, and either may stay absent.
void CompanionDesktopView::bridgeConversation() {
    CompanionVoiceConversation& conversation = view_->state().voice();
    if (&conversation == bridgedConversation_) return;
    bridgedConversation_ = &conversation;
    delete conversationBridge_.data();
    delete inputBridge_.data();
    if (ObservationRegistrar* registrar = conversation.observationRegistrar()) {
        // This list is fixed, unlike that of bridges_, which observeRead replaces with whatever
        // the last pass read.
        conversationBridge_ = new ObservationBridge(*registrar, {"isConversationPaused", "conversationPhase", "dictationError"}, this);
        connect(conversationBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    }
    if (const std::shared_ptr<CompanionVoiceInput> input = conversation.sharedInput()) {
        inputBridge_ = new ObservationBridge(input->registrar(), {"state", "notice"}, this);
        connect(inputBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    }
}

// Skips the bridges when the set is unchanged, which is the common case. The set holds string
// views, so the property names behind them must outlive observed_.
void CompanionDesktopView::observeRead(const std::set<std::string_view>& properties) {
    if (properties == observed_) return;
    observed_ = properties;
    for (ObservationBridge* bridge : bridges_) bridge->observe(properties);
}

void CompanionDesktopView::scheduleRefresh() {
    postOnce(this, refreshQueued_, [this] { refresh(); });
}

// ---- Refresh ----

void CompanionDesktopView::refresh() {
    // Evaluating the view model or building content can itself report changes that call refresh
    // again; such a nested call returns at once instead of replacing content that is still being
    // built.
    if (refreshing_) return;
    refreshing_ = true;
    bridgeConversation();
    std::set<std::string_view> read;
    Choice choice;
    {
        ObservationTracking tracking;
        // Asked anew on each pass and set before evaluate(), so that the evaluation already works
        // with the current setting.
        view_->reduceMotion = reduceMotion_();
        view_->evaluate();
        choice.content = view_->content();
        // The Session is filled in for this content only. show() dereferences it in that case, so
        // the view model must have a shown Session whenever it chooses Content::session.
        if (choice.content == Content::session) choice.session = view_->shownSession();
        read = tracking.accessedProperties();
    }
    // Made outside the tracking: what the Session view reads, it observes itself.
    show(choice);
    {
        ObservationTracking tracking;
        refreshParts();
        // The parts read properties of their own, so both tracked stretches are joined before the
        // bridges are told.
        read.insert(tracking.accessedProperties().begin(), tracking.accessedProperties().end());
    }
    observeRead(read);
    const QString name = qt(view_->accessibilityLabel());
    // Compared first, so that passes that change nothing do not announce a new name to assistive
    // technology.
    if (accessibleName() != name) setAccessibleName(name);
    refreshing_ = false;
}

void CompanionDesktopView::show(const Choice& choice) {
    // Sessions are matched by id, so a changed copy of the same Session keeps its view and is
    // passed on through setSession, while another id means a new view.
    const bool sameSession = session_ && choice.session && session_->viewModel().session().id == choice.session->id;
    // shownContent_ starts as welcome, so without hasContent_ a first choice of welcome would look
    // already shown and the panel would stay empty.
    if (hasContent_ && choice.content == shownContent_ && (choice.content != Content::session || sameSession)) {
        if (session_ && choice.session && differsBeyondStreaming(session_->viewModel().session(), *choice.session)) {
            session_->viewModel().setSession(*choice.session);
        }
        return;
    }
    // Must come before the new content is made, as it brings the character back to this view for
    // the next content to take.
    clearContent();
    hasContent_ = true;
    shownContent_ = choice.content;
    auto* column = static_cast<QVBoxLayout*>(layout());
    CompanionDesktopState& state = view_->state();
    switch (choice.content) {
        case Content::call: {
            character_->setIncludesVoiceChat(false);
            call_ = new CompanionCallView(view_->model(), view_->reader(), state, character_, this, callClock_);
            column->addWidget(call_);
            break;
        }
        case Content::session: {
            character_->setIncludesVoiceChat(true);
            // Neither widget gets a parent here. clearContent tells by a missing parent that it
            // still has to delete them itself.
            actions_ = new CompanionDesktopActionsRow(*view_, *resources_.clock);
            summary_ = new CompanionVoiceChatSummary(*view_);
            SessionWorkspaceViewModel::Given given;
            given.openDetachedSession = [this](const UUID& sessionID) { view_->openDetachedSession(sessionID); };
            given.inspectorVisibilityWillChange = [](bool) {};
            given.presentation = SessionWorkspaceViewModel::Presentation::companion;
            given.companionState = &state;
            given.companionResponsesVisible = state.isExpanded();
            given.companionComposerVisible = state.isComposerVisible();
            given.companionCharacter = character_;
            given.companionActions = actions_;
            given.companionVoiceChatSummary = summary_;
            given.companionShowResponses = [this] { view_->showResponses(); };
            given.companionHideResponses = [this] { view_->hideResponses(); };
            given.companionOpenSettings = [this] { view_->openSettings(); };
            given.reader = readerMessageActions(view_->reader());
            given.replyReader = view_->sharedReader();
            session_ = new SessionWorkspaceView(view_->model(), state.windowState(), *choice.session, nullptr, std::move(given), {}, this);
            column->addWidget(session_);
            break;
        }
        case Content::welcome: {
            character_->setIncludesVoiceChat(true);
            welcome_ = new CompanionWelcomeStack(*view_, *character_, *resources_.clock, this);
            column->addWidget(welcome_);
            break;
        }
    }
    // clearContent hid the character; it is shown again once its new place exists.
    character_->show();
}

void CompanionDesktopView::clearContent() {
    // The actions row lives in the Session view's options popover once that opened; until then
    // it is this view's to delete.
    if (actions_ && actions_->parent() == nullptr) delete actions_.data();
    if (summary_ && summary_->parent() == nullptr) delete summary_.data();
    // The character outlives the content it stood in.
    if (character_) {
        // Moved out before the deletes below, since Qt deletes children together with their parent
        // and the character would go with the content.
        character_->hide();
        character_->setParent(this);
    }
    // At most one of these is set, and deleting null does nothing. The pointers are QPointers that
    // turn null by themselves, so clearing twice does no harm.
    delete call_.data();
    delete session_.data();
    delete welcome_.data();
}

// Runs inside refresh's second tracked stretch, so what the parts read here is observed too. The
// call view and the Session view are not refreshed from here.
void CompanionDesktopView::refreshParts() {
    if (character_) character_->refresh();
    if (welcome_) welcome_->refresh();
    if (actions_) actions_->refresh();
    if (summary_) summary_->refresh();
}

// ---- Appearance ----

// A window minimised and restored by the window system neither leaves nor comes back.
void CompanionDesktopView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) view_->appeared();
}

void CompanionDesktopView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) view_->disappeared();
}

}  // namespace korvel
