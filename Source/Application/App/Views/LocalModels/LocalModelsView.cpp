/*
 * Shows the local model catalogue, its capacity figures, the download activity and the details of
 * one model, all drawn from the library and the pane's own state_. Library changes and user
 * actions both end in refresh(), which writes the current values into widgets that build() made
 * once. User actions change state_ or call the library and leave the drawing to that refresh.
 * Alerts are not shown on the spot: refresh() queues presentPending(), which shows one at a time
 * on the pane or on the open details sheet. Closing the details sheet runs detailsFinished(),
 * which tears down what was opened with it.
 */
#include "Views/LocalModels/LocalModelsView.h"
#include "Views/Shell/PostOnce.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Application/LocalModelsPresentation/DownloadActivityPresentation.h"
#include "Application/LocalModelsPresentation/LocalModelsCapacity.h"
#include "Application/LocalModelsPresentation/LocalModelsFeedback.h"
#include "Application/LocalModelsPresentation/ModelCataloguePresentation.h"
#include "Foundation/StandardUserDefaults.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Views/Appearance/KORVELThemeBackdrop.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/ModelCatalogueOverview.h"
#include "Views/LocalModels/ModelCatalogueOverviewRow.h"
#include "Views/LocalModels/ModelDetailsBlock.h"
#include "Views/LocalModels/ModelDetailsSheet.h"
#include "Views/LocalModels/ModelDownloadActivityPanel.h"
#include "Views/LocalModels/NemotronModelOptionsView.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/RepeatingTimer.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/VerticalScrollArea.h"

namespace korvel {

namespace {

std::string localeName() { return QLocale().name().toStdString(); }

StyledLabel* textLine(std::string_view text, KORVELTextStyle style, std::optional<KORVELFontWeight> weight, StyledLabel::Tone tone,
                      QWidget* parent) {
    auto* label = new StyledLabel(qt(text), style, weight, tone, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

LocalModelsView::LocalModelsView(Inputs inputs, QWidget* parent) : LocalModelsView(std::move(inputs), Environment{}, parent) {}

LocalModelsView::LocalModelsView(Inputs inputs, Environment environment, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), environment_(std::move(environment)), paneAlerts_(this) {
    // Each hook the caller left empty gets its real implementation here, before build() and the
    // first refresh() make use of them.
    if (!environment_.sampleMemory) environment_.sampleMemory = [] { return SystemMemorySnapshot::current(); };
    if (!environment_.memoryTimer) environment_.memoryTimer = RepeatingTimer::eventLoop();
    if (!environment_.nemotronPin) environment_.nemotronPin = NemotronPinnedModel::production();
    if (!environment_.now) environment_.now = [] { return Date::now(); };
    if (!environment_.openURL) environment_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    state_.systemMemorySnapshot = environment_.sampleMemory();
    setObjectName("local-models-view");
    build();
    // With a registrar, changes come through the bridge and refresh() reads the library inside
    // track(); without one, the library's change notifier is observed instead.
    if (ObservationRegistrar* registrar = inputs_.library->registrar()) {
        bridge_ = std::make_unique<ObservationBridge>(*registrar);
        connect(bridge_.get(), &ObservationBridge::changed, this, [this] { refresh(); });
    } else {
        changes_ = inputs_.library->changes().observe([this] {
            // Queued, so the refresh runs from the event loop after the library has finished its
            // own change, not in the middle of it. Qt drops the call if the view is destroyed
            // first.
            QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
        });
    }
    refresh();
}

LocalModelsView::~LocalModelsView() {
    // The timer's callback holds a plain pointer to this view, and the timer can come from the
    // caller, so it has to stop here.
    environment_.memoryTimer->stop();
    // The options go before the details sheet they were presented on.
    if (optionsSheet_) delete optionsSheet_.data();
    if (sheet_) {
        // Disconnected first, so that a finished signal can't run detailsFinished() on a view that
        // is being destroyed.
        sheet_->disconnect(this);
        delete sheet_.data();
    }
}

ModelDetailsSheet* LocalModelsView::detailsSheet() const { return sheet_.data(); }

NemotronModelOptionsView* LocalModelsView::modelOptionsSheet() const { return optionsSheet_.data(); }

// Creates every widget once, in both the unavailable and the available form; refresh() later shows
// one of the two. Labels created with empty text get it from refresh() too, so the view isn't
// ready until that has run once.
void LocalModelsView::build() {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    if (inputs_.showsNavigationChrome) {
        setWindowTitle(tr("Local Models"));
        setMinimumSize(standaloneMinimumWidth, standaloneMinimumHeight);
        auto* bar = new QHBoxLayout;
        bar->setContentsMargins(20, 14, 20, 10);
        bar->addWidget(new StyledLabel(tr("Local Models"), KORVELTextStyle::headline, KORVELFontWeight::semibold), 0, Qt::AlignVCenter);
        bar->addStretch(1);
        done_ = new QPushButton(tr("Done"), this);
        done_->setObjectName("close-local-models");
        done_->setToolTip(tr("Close Local Models"));
        done_->setAccessibleDescription(tr("Close Local Models"));
        connect(done_, &QPushButton::clicked, this, [this] { closePane(); });
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        // Escape closes the pane only while the focus is in this view or one of its children, so
        // it leaves the rest of a shared window alone.
        escape->setContext(Qt::WidgetWithChildrenShortcut);
        connect(escape, &QShortcut::activated, this, [this] { closePane(); });
        bar->addWidget(done_, 0, Qt::AlignVCenter);
        stack->addLayout(bar);
    }

    scroll_ = makeVerticalScrollArea(this, QStringLiteral("local-models-scroll"));
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(20, 16, 20, 20);
    pageLayout->setSpacing(0);

    unavailable_ = new QWidget(page);
    unavailable_->setObjectName("local-models-unavailable");
    auto* emptyLayout = new QVBoxLayout(unavailable_);
    emptyLayout->setContentsMargins(24, 48, 24, 48);
    emptyLayout->setSpacing(8);
    auto* symbol = new QLabel(unavailable_);
    SymbolIcon::assign(*symbol, "exclamationmark.triangle", 40);
    symbol->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(symbol);
    auto* title = textLine("Catalogue Unavailable", KORVELTextStyle::title2, KORVELFontWeight::semibold, StyledLabel::Tone::primary, unavailable_);
    title->setObjectName("local-models-unavailable-title");
    title->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(title);
    unavailableDescription_ = textLine("", KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, unavailable_);
    unavailableDescription_->setObjectName("local-models-unavailable-description");
    unavailableDescription_->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(unavailableDescription_);
    pageLayout->addWidget(unavailable_);

    available_ = new QWidget(page);
    auto* column = new QVBoxLayout(available_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* capacity = new QVBoxLayout;
    capacity->setSpacing(8);
    budgetLine_ = textLine("", KORVELTextStyle::callout, KORVELFontWeight::medium, StyledLabel::Tone::primary, available_);
    budgetLine_->setObjectName("local-model-capacity-summary");
    budgetLine_->setToolTip(qt(LocalModelsCapacity::budgetHelp));
    capacity->addWidget(budgetLine_);
    envelopeLine_ = textLine("", KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, available_);
    envelopeLine_->setObjectName("local-model-envelope-summary");
    capacity->addWidget(envelopeLine_);
    memoryLine_ = textLine("", KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, available_);
    memoryLine_->setObjectName("local-model-system-memory-summary");
    capacity->addWidget(memoryLine_);
    automaticResume_ = new QCheckBox(qt(LocalModelsCapacity::automaticResumeTitle), available_);
    automaticResume_->setObjectName("automatic-model-download-resume");
    // clicked comes from the user alone, unlike toggled, so the setChecked() calls in refresh()
    // can't write back to the library.
    connect(automaticResume_, &QCheckBox::clicked, this, [this](bool on) {
        inputs_.library->setAutomaticallyResumesInterruptedDownloads(on);
        // The toggle shows what the library holds, whatever it did with the call.
        const QSignalBlocker blocker(automaticResume_);
        automaticResume_->setChecked(inputs_.library->automaticallyResumesInterruptedDownloads());
    });
    capacity->addWidget(automaticResume_);
    column->addLayout(capacity);
    auto* onboarding = textLine(LocalModelsCapacity::onboarding, KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, available_);
    onboarding->setObjectName("local-model-onboarding");
    column->addWidget(onboarding);

    activity_ = new ModelDownloadActivityPanel(*inputs_.library, available_);
    column->addWidget(activity_);

    // The overview doesn't own its query, filter or sort. Each action stores the new value in
    // state_, and refresh() hands it back together with the rows that match it.
    ModelCatalogueOverview::Actions actions;
    actions.setQuery = [this](const std::string& query) {
        state_.catalogueQuery = query;
        refresh();
    };
    actions.setFilter = [this](ModelCatalogueFilter filter) {
        state_.catalogueFilter = filter;
        refresh();
    };
    actions.setSort = [this](ModelCatalogueSort sort) {
        state_.catalogueSort = sort;
        refresh();
    };
    actions.openDetails = [this](const std::string& id) { presentModelDetails(id); };
    overview_ = new ModelCatalogueOverview(std::move(actions), available_);
    column->addWidget(overview_);
    pageLayout->addWidget(available_);
    pageLayout->addStretch(1);
    scroll_->setWidget(page);
    stack->addWidget(scroll_, 1);
    setTabOrder(automaticResume_, overview_);
}

// Kept as well as applied, because the details sheet gets a new presenter each time it opens and
// presentModelDetails() passes the script on to it.
void LocalModelsView::setAlertScript(AlertPresenter::Script script) {
    alertScript_ = script;
    paneAlerts_.setScript(script);
    if (sheetAlerts_) sheetAlerts_->setScript(std::move(script));
}

// Brings all that is shown in line with the library and state_. It can be called at any time and
// as often as needed, since it sets values and keeps the existing widgets.
void LocalModelsView::refresh() {
    // Setting widgets or reading the library may call back into refresh(); such a nested call
    // returns at once and the outer one carries on.
    if (refreshing_) return;
    refreshing_ = true;
    LocalModelLibrary& library = *inputs_.library;
    const auto build = [&] {
        const auto& catalogue = library.catalogue();
        const auto& error = library.errorMessage();
        unavailable_->setVisible(!catalogue);
        available_->setVisible(catalogue.has_value());
        if (!catalogue) {
            unavailableDescription_->setText(qt(error.value_or("KORVEL failed closed.")));
            // Leaves only the lambda: the memory line, the options sheet and waiting alerts are
            // still handled below.
            return;
        }
        // Without a budget function the budget counts as 0.
        const std::int64_t budget = inputs_.localMemoryBudgetGiB ? inputs_.localMemoryBudgetGiB() : 0;
        const std::string where = localeName();
        const auto rows = ModelCataloguePresentation::rows(library, budget, where);
        // Counted over the whole catalogue, before search and filter, so the budget line doesn't
        // change as the user types.
        const auto eligible = std::count_if(rows.begin(), rows.end(), [](const ModelCatalogueRow& row) { return row.canInstall; });
        const auto summary = LocalModelsCapacity::summary(catalogue->models, inputs_.localMemoryBudgetGiB ? inputs_.localMemoryBudgetGiB() : 0);
        budgetLine_->setText(qt(LocalModelsCapacity::budgetLine(summary, static_cast<std::int64_t>(eligible))));
        envelopeLine_->setText(qt(LocalModelsCapacity::envelopeLine(summary)));
        {
            // Blocks the toggled signal while the box takes over the library's value.
            const QSignalBlocker blocker(automaticResume_);
            automaticResume_->setChecked(library.automaticallyResumesInterruptedDownloads());
        }
        // A notice alone is enough to show the panel, even with no blocking download and an empty
        // queue.
        const bool showsActivity = library.blockingDownloadModel().has_value() || !library.downloadQueue().empty() ||
                                   library.downloadQueueNotice().has_value();
        activity_->setVisible(showsActivity);
        if (showsActivity) activity_->display(DownloadActivityPresentation::activity(library, *catalogue, environment_.now(), where));

        ModelCatalogueOverview::Inputs table;
        table.rows = ModelCataloguePresentation::visibleRows(rows, state_.catalogueQuery, state_.catalogueFilter, state_.catalogueSort);
        // The total ignores the search: with 12 models of which 3 match, the table gets 3 rows and
        // a total of 12.
        table.totalCount = static_cast<std::int64_t>(rows.size());
        table.query = state_.catalogueQuery;
        table.filter = state_.catalogueFilter;
        table.sort = state_.catalogueSort;
        if (state_.selectedDetailModel) table.selectedModelID = state_.selectedDetailModel->id;
        overview_->update(table);
        // Called inside the lambda so that what the details read from the library is read under
        // track() as well.
        refreshDetails();
    };
    if (bridge_) {
        bridge_->track(build);
    } else {
        build();
    }
    showMemory();
    // Runs once the catalogue and details are up to date, as the options sheet is presented on top
    // of the details sheet.
    syncModelOptions();
    refreshing_ = false;
    schedulePresentation();
}

// Fills the open details sheet. The block is created on the first call for a sheet and reused
// after that, so later refreshes only give it new content.
void LocalModelsView::refreshDetails() {
    if (!sheet_ || !state_.selectedDetailModel) return;
    const CuratedModel& model = *state_.selectedDetailModel;
    auto* block = qobject_cast<ModelDetailsBlock*>(sheet_->block());
    if (block == nullptr) {
        ModelDetailsBlock::Actions actions;
        actions.call = [this](ModelDetailsCall call) { performDetailsCall(call); };
        // The id is copied into the callback because model refers into state_, which can change
        // while the block is still there.
        actions.setConsent = [this, id = model.id](bool terms, bool value) { setConsent(terms, id, value); };
        actions.openURL = [this](const QUrl& url) { environment_.openURL(url); };
        block = new ModelDetailsBlock(model.id, std::move(actions));
        sheet_->setBlock(block);
    }
    LocalModelLibrary& library = *inputs_.library;
    ModelDetailsInputs inputs;
    if (const auto& catalogue = library.catalogue()) inputs.acknowledgementVersion = catalogue->acknowledgementVersion;
    inputs.acceptedTerms = state_.acceptedTerms;
    inputs.acceptedNetwork = state_.acceptedNetwork;
    inputs.localMemoryBudgetGiB = inputs_.localMemoryBudgetGiB ? inputs_.localMemoryBudgetGiB() : 0;
    inputs.now = environment_.now();
    inputs.locale = localeName();
    inputs.nemotronPin = *environment_.nemotronPin;
    block->display(ModelDetailsPresentation::build(model, library, inputs));
}

void LocalModelsView::performDetailsCall(ModelDetailsCall call) {
    if (!state_.selectedDetailModel) return;
    // A copy, so the model stays valid when the call below leads to a change of state_.
    const CuratedModel model = *state_.selectedDetailModel;
    LocalModelLibrary& library = *inputs_.library;
    switch (call) {
        case ModelDetailsCall::install:
            // Consent is looked up by model id at the moment of the call, so agreeing for one
            // model doesn't count for another.
            library.install(model, state_.acceptedTerms.contains(model.id), state_.acceptedNetwork.contains(model.id));
            break;
        case ModelDetailsCall::removeFromDownloadQueue: library.removeFromDownloadQueue(model); break;
        case ModelDetailsCall::pauseInstallation: library.pauseInstallation(); break;
        case ModelDetailsCall::cancelInstallation: library.cancelInstallation(); break;
        case ModelDetailsCall::discardPausedInstallation: library.discardPausedInstallation(model); break;
        case ModelDetailsCall::pauseAutomaticResume: library.pauseAutomaticResume(model); break;
        case ModelDetailsCall::select: library.select(model); break;
        case ModelDetailsCall::clearSelection:
            // The selection may have moved to another model since the details were drawn; that one
            // is left alone.
            if (library.selectedModelID() == model.id) library.clearSelection();
            break;
        case ModelDetailsCall::designateFallback:
            if (inputs_.designateFallback) inputs_.designateFallback(model);
            break;
        case ModelDetailsCall::requestRemoval: requestRemoval(model); break;
        case ModelDetailsCall::openOptions: openModelOptions(model); break;
    }
}

void LocalModelsView::showMemory() { memoryLine_->setText(qt(LocalModelsCapacity::memoryLine(state_.systemMemorySnapshot, localeName()))); }

void LocalModelsView::sampleMemory() {
    state_.systemMemorySnapshot = environment_.sampleMemory();
    showMemory();
}

// Memory is sampled only while the pane is shown. The sample taken before the timer starts spares
// the user an old figure until the first tick, and the isRunning() test keeps a repeated show
// event from restarting the timer.
void LocalModelsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!environment_.memoryTimer->isRunning()) {
        sampleMemory();
        environment_.memoryTimer->start(memoryInterval, [this] { sampleMemory(); });
    }
    // An error or removal request that came up while the pane was hidden was held back by
    // schedulePresentation(), so it is tried again now.
    schedulePresentation();
}

void LocalModelsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    environment_.memoryTimer->stop();
}

void LocalModelsView::paintEvent(QPaintEvent* event) {
    // Only the part that uncoveredRegion() returns is painted. The backdrop is still laid out over
    // the full rectangle and merely clipped, so partial repaints line up with each other.
    const QRegion area = KORVELThemedRoot::uncoveredRegion(*this, event->region());
    if (area.isEmpty()) return;
    QPainter painter(this);
    painter.setClipRegion(area);
    KORVELThemeBackdrop::paint(painter, QRectF(rect()), KORVELThemedRoot::themeFor(this));
}

void LocalModelsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The sheet is a window of its own, and Qt doesn't by default pass a parent's palette on to
    // child windows.
    if (event->type() == QEvent::PaletteChange && sheet_) sheet_->setPalette(palette());
}

// The owner decides how the pane closes. Without a close function the whole window holding the
// pane is closed.
void LocalModelsView::closePane() {
    if (inputs_.close) {
        inputs_.close();
    } else if (QWidget* top = window()) {
        top->close();
    }
}

// Collects the sizes from which the details sheet's size is chosen. With no active window the key
// window's fields keep their defaults and only the main screen is filled in.
ModelDetailsGeometry LocalModelsView::currentDetailsGeometry() const {
    if (environment_.detailsGeometry) return environment_.detailsGeometry();
    ModelDetailsGeometry geometry;
    if (QWidget* key = QApplication::activeWindow()) {
        geometry.keyWindowContent = PaneSize{static_cast<double>(key->contentsRect().width()), static_cast<double>(key->contentsRect().height())};
        if (QScreen* screen = key->screen()) {
            const QRect frame = screen->availableGeometry();
            geometry.keyWindowScreen = PaneSize{static_cast<double>(frame.width()), static_cast<double>(frame.height())};
        }
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect frame = screen->availableGeometry();
        geometry.mainScreen = PaneSize{static_cast<double>(frame.width()), static_cast<double>(frame.height())};
    }
    return geometry;
}

// Opens the details of one model. A second request while a sheet exists is ignored, and nothing is
// created when state_ turns the request down.
void LocalModelsView::presentModelDetails(const std::string& modelID) {
    if (sheet_) return;
    if (!state_.presentModelDetails(inputs_.library->catalogue(), modelID, currentDetailsGeometry())) return;
    // Rounded to the nearest whole pixel: 719.6 becomes 720, where a plain cast would give 719.
    const QSize size(static_cast<int>(std::lround(state_.detailSheetSize.width)), static_cast<int>(std::lround(state_.detailSheetSize.height)));
    sheet_ = new ModelDetailsSheet(modelID, size, inputs_.detailsLayoutObserver, this);
    sheetAlerts_ = std::make_unique<AlertPresenter>(sheet_.data());
    if (alertScript_) sheetAlerts_->setScript(alertScript_);
    connect(sheet_.data(), &QDialog::finished, this, [this] { detailsFinished(); });
    // Fills the sheet before it opens, so it doesn't appear empty first.
    refresh();
    sheet_->open();
    // The refresh above couldn't queue an alert because the sheet wasn't visible yet; now it can.
    schedulePresentation();
}

void LocalModelsView::detailsFinished() {
    // Taken before detailsClosed() updates state_, as the id is needed below to find the row
    // again.
    const std::string modelID = state_.selectedDetailModel ? state_.selectedDetailModel->id : std::string();
    state_.detailsClosed();
    if (optionsSheet_) {
        optionsSheet_->dismiss();
        optionsSheet_ = nullptr;
    }
    if (sheet_) {
        sheet_->disconnect(this);
        // This runs from the sheet's own finished signal, so deleting it directly would destroy
        // the sender during its emission.
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
    sheetAlerts_.reset();
    refresh();
    // Focus goes back to the row that opened the details once the pane's window is active again.
    QMetaObject::invokeMethod(
        this,
        [this, modelID] {
            // The row can be missing, for instance when the current filter no longer lists the
            // model; the focus then stays where it is.
            if (ModelCatalogueOverviewRow* row = overview_->rowWidget(modelID)) {
                if (QWidget* top = window(); top != nullptr && top->isVisible()) top->activateWindow();
                row->setFocus(Qt::OtherFocusReason);
            }
        },
        Qt::QueuedConnection);
}

// Removes nothing yet. The request waits in state_ until presentPending() has asked the user to
// confirm it.
void LocalModelsView::requestRemoval(const CuratedModel& model) {
    state_.pendingRemoval = model;
    refresh();
}

void LocalModelsView::openModelOptions(const CuratedModel& model) {
    if (!state_.selectedDetailModel) return;
    state_.modelOptions = model;
    refresh();
}

// Terms and network consent are two separate sets of model ids; the flag picks the one to write.
// The refresh then redraws the details with the new answer.
void LocalModelsView::setConsent(bool terms, const std::string& modelID, bool value) {
    LocalModelsPaneState::write(terms ? state_.acceptedTerms : state_.acceptedNetwork, modelID, value);
    refresh();
}

// Makes the options sheet follow state_.modelOptions: it is presented when a model is set and the
// details are open, and dismissed once the value is gone. When both agree nothing happens, so each
// refresh() can call it.
void LocalModelsView::syncModelOptions() {
    if (state_.modelOptions && sheet_ && !optionsSheet_) {
        if (!environment_.optionsDefaults) environment_.optionsDefaults = standardUserDefaults();
        optionsSheet_ = presentNemotronModelOptions(
            *state_.modelOptions, *inputs_.library, environment_.optionsDefaults,
            [this] {
                // Clearing the state is what closes the sheet: the refresh that follows comes back
                // here and takes the other branch.
                state_.modelOptions.reset();
                refresh();
            },
            *sheet_, *environment_.nemotronPin);
    } else if (!state_.modelOptions && optionsSheet_) {
        optionsSheet_->dismiss();
        optionsSheet_ = nullptr;
    }
}

// Queues presentPending() when there is an error or a removal to confirm. The flag passed to
// postOnce() keeps several refreshes in a row from queuing it more than once.
void LocalModelsView::schedulePresentation() {
    if (presenting_ || presentationQueued_) return;
    if (!inputs_.library->errorMessage() && !state_.pendingRemoval) return;
    // An alert waits until the surface it belongs to is visible, which is the details sheet if
    // there is one and the pane otherwise.
    if (sheet_ ? !sheet_->isVisible() : !isVisible()) return;
    postOnce(this, presentationQueued_, [this] { presentPending(); });
}

// Shows at most one alert per call, the error before the removal. With both waiting, the first
// pass shows and clears the error, and the closing refresh() queues a second pass for the
// confirmation.
void LocalModelsView::presentPending() {
    if (presenting_) return;
    const bool inDetails = sheet_ != nullptr;
    if (!inDetails && !isVisible()) return;
    AlertPresenter& presenter = inDetails ? *sheetAlerts_ : paneAlerts_;
    // Refreshes can still arrive while the alert is up; the flag stops them from starting another
    // one on top.
    presenting_ = true;
    LocalModelLibrary& library = *inputs_.library;
    if (const auto& error = library.errorMessage(); error && state_.ownsFeedback(inDetails)) {
        presenter.present(LocalModelsFeedback::errorAlert(*error));
        // OK, Escape and closing all end the alert; only its owner clears the message.
        if (state_.ownsFeedback(inDetails)) library.setErrorMessage(std::nullopt);
    } else if (state_.pendingRemoval && state_.ownsFeedback(inDetails)) {
        // A copy, because state_ may change while the user is deciding.
        const CuratedModel model = *state_.pendingRemoval;
        const KORVELAlertResponse response = presenter.present(LocalModelsFeedback::removalConfirmation(model, localeName()));
        // Checked again after the answer, since the details may have opened or closed in the
        // meantime and the request may be gone.
        if (state_.ownsFeedback(inDetails) && state_.pendingRemoval) {
            if (response.buttonIndex == LocalModelsFeedback::removalDeleteButton && inputs_.removeManaged) inputs_.removeManaged(model);
            // Any answer uses the request up; without this the next refresh would ask again.
            state_.pendingRemoval.reset();
        }
    }
    // Cleared before the refresh, because schedulePresentation() returns at once while it is set
    // and a waiting alert would not be queued.
    presenting_ = false;
    refresh();
}

}  // namespace korvel
