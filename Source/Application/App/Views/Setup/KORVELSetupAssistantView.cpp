/*
 * Lays out the setup assistant as a sidebar of step rows, a scrolling column of pages and a
 * navigation bar, driven mainly by one model. Clicks on rows and bar buttons call the model; its
 * changes, those of the setup state and of the model library come back through observers to
 * refresh, which updates rows, pages and buttons from the model's present answers. shownBar_ keeps
 * the bar last drawn, and the button handlers act on it. showEvent, hideEvent and checkPresence
 * tell the model when the view appears and goes away.
 */
#include "Views/Setup/KORVELSetupAssistantView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Setup/KORVELSetupStepPresentation.h"
#include "Views/Appearance/KORVELApplicationBrandMark.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/SettingsPageParts.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Views/Setup/SetupAppearanceStep.h"
#include "Views/Setup/SetupMemoryStep.h"
#include "Views/Setup/SetupModelsStep.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Setup/SetupReadinessStep.h"
#include "Views/Setup/SetupVerifyStep.h"
#include "Views/Setup/SetupWelcomeStep.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

namespace {

// The sidebar's width: at least 210, ideally 230, at most 250 at the standard font size; the
// bounds grow with the larger font sizes, so the step titles keep their room (a smaller size keeps
// the standard bounds).
constexpr int sidebarMinimumWidth = 210;
constexpr int sidebarIdealWidth = 230;
constexpr int sidebarMaximumWidth = 250;

// A widget filled with one of the theme's colours.
class ThemedFill final : public QWidget {
public:
    enum class Colour { sidebar, surface };
    ThemedFill(Colour colour, QWidget* parent = nullptr) : QWidget(parent), colour_(colour) { applyWidthBounds(); }
    QSize sizeHint() const override {
        const QSize hint = QWidget::sizeHint();
        return colour_ == Colour::sidebar ? QSize(scaledWidth(sidebarIdealWidth), hint.height()) : hint;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
        const QColor fill = colour_ == Colour::sidebar ? theme.sidebar : theme.surface;
        // The temporary painter ends with this statement, as it must before painting returns. An
        // invalid theme colour falls back to the palette's window colour.
        QPainter(this).fillRect(rect(), fill.isValid() ? fill : palette().color(QPalette::Window));
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        // The sidebar is built before it has a parent, so its bounds are worked out again when it
        // gets one, as well as when the font changes.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::ParentChange) applyWidthBounds();
    }

private:
    int scaledWidth(int width) const {
        // Scales below 1 count as 1. At 1.2 the bounds 210 and 250 become 252 and 300 and the
        // ideal 230 becomes 276; at 0.9 they stay as they are.
        const double scale = std::max(1.0, scaleFactorOf(KORVELThemedRoot::typographyFor(this).size));
        return static_cast<int>(std::lround(width * scale));
    }
    void applyWidthBounds() {
        if (colour_ != Colour::sidebar) return;
        setMinimumWidth(scaledWidth(sidebarMinimumWidth));
        setMaximumWidth(scaledWidth(sidebarMaximumWidth));
        // sizeHint scales as well, so the layout has to ask for it again.
        updateGeometry();
    }

    Colour colour_;
};

}  // namespace

// Builds the widgets first, then the observers, then calls refresh and orderFocus, which use the
// rows, steps and buttons made before.
KORVELSetupAssistantView::KORVELSetupAssistantView(Executor& mainExecutor, SetupAssistantModel::Inputs inputs,
                                                   KORVELAppearanceCoordinator* appearance, QWidget* parent)
    : QWidget(parent), model_(SetupAssistantModel::make(mainExecutor, std::move(inputs))) {
    if (appearance == nullptr) {
        // Without a coordinator from the caller the view makes and owns one on the model's
        // defaults; the appearance and readiness steps are both given the same one.
        ownAppearance_ = std::make_unique<KORVELAppearanceCoordinator>(model_->defaults());
        appearance = ownAppearance_.get();
    }
    setObjectName("setup-assistant");
    auto* split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);
    split->addWidget(buildSidebar());

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* pages = new QWidget;
    pages->setObjectName("setup-pages");
    auto* stack = new QVBoxLayout(pages);
    stack->setContentsMargins(30, 30, 30, 30);
    stack->setSpacing(0);
    welcomeStep_ = new SetupWelcomeStep(*model_, pages);
    memoryStep_ = new SetupMemoryStep(*model_, pages);
    pages_[KORVELSetupStep::welcome] = welcomeStep_;
    pages_[KORVELSetupStep::memory] = memoryStep_;
    modelsStep_ = new SetupModelsStep(*model_, pages);
    pages_[KORVELSetupStep::models] = modelsStep_;
    verifyStep_ = new SetupVerifyStep(*model_, pages);
    pages_[KORVELSetupStep::modelRoles] = verifyStep_;
    appearanceStep_ = new SetupAppearanceStep(*appearance, pages);
    pages_[KORVELSetupStep::appearance] = appearanceStep_;
    readinessStep_ = new SetupReadinessStep(*model_, *appearance, pages);
    pages_[KORVELSetupStep::readiness] = readinessStep_;
    for (const KORVELSetupStep step : allSetupSteps) {
        // A step without a page of its own gets one made from its title and subtitle, so that
        // pages_ has an entry for each listed step and currentPage can look it up.
        if (!pages_.contains(step)) pages_[step] = placeholderPage(step);
    }
    // The pages share one column and refresh shows the selected one alone; hidden widgets take no
    // room, and the stretch keeps the page at the top.
    for (const KORVELSetupStep step : allSetupSteps) stack->addWidget(pages_[step]);
    stack->addStretch(1);
    scroll_ = settingsPageScrollArea(pages);
    scroll_->setObjectName("setup-content");
    scroll_->setFocusPolicy(Qt::NoFocus);
    column->addWidget(scroll_, 1);
    column->addWidget(setupDivider());
    column->addWidget(buildNavigationBar());
    split->addLayout(column, 1);

    // Only the properties named here lead to a refresh through this bridge, so a new one that
    // refresh depends on has to be added to the list.
    modelBridge_ = new ObservationBridge(model_->registrar,
                                         {"selectedStep", "selectedSetupModel", "memoryDraft", "isApplyingMemoryBudget", "memoryApplyError",
                                          "quickTestTask", "quickTestResults", "localMemoryBudgetGiB", "acceptedStarterTerms",
                                          "authorizedStarterDownloads", "quickTestModel", "quickTestPhase"},
                                         this);
    stateBridge_ = new ObservationBridge(model_->coordinator().registrar(), {"state"}, this);
    // The models step and the steps' completion follow the library's catalogue, states and roles.
    if (LocalModelLibrary* library = model_->library()) {
        if (ObservationRegistrar* registrar = library->registrar()) {
            libraryBridge_ = new ObservationBridge(*registrar,
                                                   {"catalogue", "states", "installStageByModelID", "disabledModelIDs", "preferredSessionModelID",
                                                    "protectedFallbackModelID"},
                                                   this);
            connect(libraryBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
        } else {
            // Without a registrar the library's plain change notice is used. The refresh is
            // queued, so it runs after the notice has returned, and is dropped if the view is
            // destroyed first.
            libraryChanges_ = library->changes().observe([this] { QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection); });
        }
    }
    connect(modelBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    connect(stateBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    // The models step's focus widgets may be others after this signal, so the whole chain is laid
    // again.
    connect(modelsStep_, &SetupModelsStep::cardsChanged, this, [this] { orderFocus(); });
    refresh();
    orderFocus();
}

void KORVELSetupAssistantView::orderFocus() {
    // Tab: the step rows, the page's controls, then the navigation bar.
    std::vector<QWidget*> chain;
    for (const KORVELSetupStep step : allSetupSteps) chain.push_back(rows_[step]);
    chain.push_back(memoryStep_->budgetField());
    chain.push_back(memoryStep_->useMinimumButton());
    for (QWidget* widget : modelsStep_->focusChain()) chain.push_back(widget);
    for (QWidget* widget : verifyStep_->focusChain()) chain.push_back(widget);
    for (QWidget* widget : appearanceStep_->focusChain()) chain.push_back(widget);
    chain.push_back(readinessStep_->verifyButton());
    for (QWidget* widget : {close_, back_, secondary_, primary_}) chain.push_back(widget);
    // Each pair links one widget to the next, so n widgets take n - 1 calls. Tab passes over
    // hidden and disabled widgets, which is why the controls of several pages can stand in one
    // chain.
    for (std::size_t index = 1; index < chain.size(); ++index) setTabOrder(chain[index - 1], chain[index]);
}

KORVELSetupAssistantView::~KORVELSetupAssistantView() {
    // Hiding in the base destructor no longer reaches this class, so a view still on screen
    // reports its leaving here, before the observers go.
    if (onScreen_) model_->wentAway();
    // The bridges end their subscriptions while the model's registrar still exists.
    delete modelBridge_;
    // Left to the parent, the bridges would be deleted only after model_, since members are
    // destroyed before the base class deletes its children.
    delete stateBridge_;
    delete libraryBridge_;
    libraryChanges_.reset();
}

QWidget* KORVELSetupAssistantView::buildSidebar() {
    auto* sidebar = new ThemedFill(ThemedFill::Colour::sidebar);
    sidebar->setObjectName("setup-sidebar");
    // Preferred lets the sidebar shrink and grow between its bounds, while the column beside it
    // has the stretch.
    sidebar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(20, 20, 20, 20);
    side->setSpacing(18);
    side->addWidget(new KORVELApplicationBrandMark(46, KORVELTextStyle::headline, true, true));
    side->addWidget(new StyledLabel(tr("Setup Assistant"), KORVELTextStyle::caption, KORVELFontWeight::bold, StyledLabel::Tone::secondary));
    auto* rows = new QVBoxLayout;
    rows->setSpacing(5);
    for (const KORVELSetupStep step : allSetupSteps) {
        auto* row = new SetupStepRow(sidebarSymbolOf(step), qt(sidebarLabelOf(step)));
        row->setObjectName("setup-step-" + qt(rawValueOf(step)));
        // A row does not select itself; it shows the selection once the model has changed its step
        // and refresh runs.
        connect(row, &QPushButton::clicked, this, [this, step] { model_->select(step); });
        rows->addWidget(row);
        rows_[step] = row;
    }
    side->addLayout(rows);
    side->addStretch(1);
    note_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary);
    note_->setObjectName("setup-sidebar-note");
    note_->setWordWrap(true);
    side->addWidget(note_);
    return sidebar;
}

QWidget* KORVELSetupAssistantView::buildNavigationBar() {
    auto* bar = new ThemedFill(ThemedFill::Colour::surface);
    bar->setObjectName("setup-navigation");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(24, 14, 24, 14);
    auto button = [bar](const char* name) {
        auto* b = new QPushButton(bar);
        b->setObjectName(name);
        // The default button is set in refresh from the prominent flag, so focus must not choose
        // another.
        b->setAutoDefault(false);
        return b;
    };
    close_ = button("setup-close");
    back_ = button("setup-back");
    secondary_ = button("setup-primary-secondary");
    primary_ = button("setup-primary");
    row->addWidget(close_);
    row->addStretch(1);
    row->addWidget(back_);
    row->addWidget(secondary_);
    row->addWidget(primary_);
    // The bar is rebuilt as values; a press performs what the button shows now.
    connect(close_, &QPushButton::clicked, this, [this] { model_->perform(shownBar_.close.action); });
    connect(back_, &QPushButton::clicked, this, [this] {
        if (shownBar_.back) model_->perform(shownBar_.back->action);
    });
    connect(secondary_, &QPushButton::clicked, this, [this] {
        // The secondary button carries the first of two primary controls and the main button the
        // last; with one control only the main button is in use.
        if (shownBar_.primary.size() > 1) model_->perform(shownBar_.primary.front().action);
    });
    connect(primary_, &QPushButton::clicked, this, [this] {
        if (!shownBar_.primary.empty()) model_->perform(shownBar_.primary.back().action);
    });
    return bar;
}

QWidget* KORVELSetupAssistantView::placeholderPage(KORVELSetupStep step) {
    auto* page = new SetupPage(qt(pageTitleOf(step)), qt(pageSubtitleOf(step)));
    page->setObjectName("setup-page-" + qt(rawValueOf(step)));
    return page;
}

SetupStepRow* KORVELSetupAssistantView::stepButton(KORVELSetupStep step) const { return rows_.at(step); }

QLabel* KORVELSetupAssistantView::noteLabel() const { return note_; }

QWidget* KORVELSetupAssistantView::currentPage() const { return pages_.at(model_->selectedStep()); }

void KORVELSetupAssistantView::refresh() {
    const SetupAssistantModel& model = *model_;
    const KORVELSetupStep selected = model.selectedStep();
    for (const auto& [step, row] : rows_) {
        row->setSelected(step == selected);
        row->setComplete(model.stepIsComplete(step));
        row->setEnabled(model.stepRowIsEnabled(step));
    }
    note_->setText(qt(model.sidebarNote()));
    for (const auto& [step, page] : pages_) page->setVisible(step == selected);
    welcomeStep_->refresh();
    memoryStep_->refresh();
    modelsStep_->refresh();
    verifyStep_->refresh();
    readinessStep_->refresh();

    // The bar is stored before the buttons are dressed, so their handlers act on the same controls
    // the labels come from.
    shownBar_ = model.navigationBar();
    auto wear = [](QPushButton* button, const SetupAssistantModel::NavigationControl& control, const char* fallbackName) {
        // A literal "&" ("Save & Continue"), not a mnemonic.
        button->setText(qt(control.title).replace("&", "&&"));
        button->setEnabled(control.enabled);
        // The object name follows the control's identifier, so the name given when the bar was
        // built may no longer match after a refresh.
        button->setObjectName(control.identifier.empty() ? QString(fallbackName) : qt(control.identifier));
        button->setDefault(control.prominent);
        button->show();
    };
    wear(close_, shownBar_.close, "setup-close");
    if (shownBar_.back) {
        wear(back_, *shownBar_.back, "setup-back");
    } else {
        back_->hide();
    }
    if (shownBar_.primary.size() > 1) {
        wear(secondary_, shownBar_.primary.front(), "setup-primary-secondary");
    } else {
        secondary_->hide();
    }
    if (!shownBar_.primary.empty()) wear(primary_, shownBar_.primary.back(), "setup-primary");
}

void KORVELSetupAssistantView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    onScreen_ = true;
    model_->appeared();
}

void KORVELSetupAssistantView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising hides the window without taking the content away.
    if (!event->spontaneous()) {
        checkPresence();
    } else {
        // A hide from the window system is judged on a later turn of the event loop, so that the
        // window's state can settle first.
        QTimer::singleShot(0, this, [this] { checkPresence(); });
    }
}

void KORVELSetupAssistantView::checkPresence() {
    // onScreen_ is cleared before the model is told, so a second hide reports nothing; a view
    // shown again in the meantime is still on screen and is left alone.
    if (!onScreen_ || isVisible()) return;
    // A minimised host window keeps the view present; when the view is itself the window, this
    // test does not apply.
    if (window() != nullptr && window() != this && window()->isMinimized()) return;
    onScreen_ = false;
    model_->wentAway();
}

}  // namespace korvel
