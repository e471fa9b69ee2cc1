/*
 * Puts together the view of one Session: a main column and, in the workspace presentation, an
 * inspector beside it in a splitter. The view owns the view model that the header, transcript,
 * composer and inspector share; they act on it, and its change notice leads to one refresh that
 * brings the widgets, the drop overlay, the provider confirmation and the file chooser in line
 * with its state. Dialog answers and dropped files go back into the view model. Work tied to being
 * on screen waits until the view is visible, and the show event catches up on it. Teardown order
 * matters because the children hold references to the view model.
 */
#include "Views/Workspace/SessionWorkspaceView.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFrame>
#include <QMessageBox>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <functional>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Appearance/KORVELThemeBackdrop.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/NemotronModelOptionsView.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/ThemedDivider.h"
#include "Views/Workspace/BrightArcConfigurationView.h"
#include "Views/Workspace/CompanionSurface.h"
#include "Views/Workspace/ComposerDetailsView.h"
#include "Views/Workspace/ComposerConfigurationBar.h"
#include "Views/Workspace/ModelCapacityInfoPopover.h"
#include "Views/Workspace/PendingSubmissionCards.h"
#include "Views/Workspace/SendControlButton.h"
#include "Views/Workspace/SessionMessageEditor.h"
#include "Views/Workspace/SessionAttachmentURLPolicy.h"
#include "Views/Workspace/SessionExportNoticeRow.h"
#include "Views/Workspace/SessionInspectorView.h"
#include "Views/Workspace/SessionTranscriptView.h"
#include "Views/Workspace/SessionWorkspaceHeader.h"
#include "Views/Workspace/SharedComposer.h"

namespace korvel {

namespace {

// The gap in pixels between the column's edge and the overlay on each side: a column of 400 by 300
// gets an overlay of 388 by 288.
constexpr int overlayInset = 6;
const char* const overlayText = "Drop supported files to attach to this Session";

// The drop overlay: a tinted rounded frame and a capsule label in its middle, all painted, so it
// has no children, takes no mouse events and gives accessibility nothing to read.
class DropOverlay final : public QWidget {
public:
    // Mouse transparency leaves the widgets underneath reachable while the overlay lies on top. It
    // hides itself at once, since a child made before its parent is shown would otherwise appear
    // with it.
    explicit DropOverlay(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("session-drop-overlay"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
        // A 2 pixel pen reaches 1 pixel to either side of its path, so the path is moved in by 1
        // to keep the whole stroke inside the widget.
        const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
        QColor fill = theme.accent;
        fill.setAlphaF(0.08);
        painter.setPen(QPen(theme.accent, 2));
        painter.setBrush(fill);
        painter.drawRoundedRect(frame, 12, 12);

        const QFont font =
            KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::headline, std::nullopt, KORVELFontVariant::proportional);
        const QFontMetrics metrics(font);
        const int iconSize = metrics.height();
        const QString text = QString::fromLatin1(overlayText);
        // The icon is as tall as the text line, with a gap of 6 before the text. The capsule adds
        // 12 on each side: a line height of 18 and a text width of 300 give a content width of 324
        // and a capsule of 348 by 42, whose corner radius of 21 makes the ends half circles.
        const int contentWidth = iconSize + 6 + metrics.horizontalAdvance(text);
        const QSizeF capsuleSize(contentWidth + 24, metrics.height() + 24);
        const QRectF capsule(QPointF(width() / 2.0 - capsuleSize.width() / 2, height() / 2.0 - capsuleSize.height() / 2), capsuleSize);
        QColor material = theme.raisedSurface;
        material.setAlphaF(0.92);
        painter.setPen(QPen(theme.border, 1));
        painter.setBrush(material);
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        const QIcon icon = SymbolIcon::icon("paperclip.circle.fill", theme.accent);
        // The same 12 pixel margin as in the capsule's size; changing one without the other puts
        // the content off centre.
        const QPointF origin = capsule.topLeft() + QPointF(12, 12);
        icon.paint(&painter, QRect(origin.toPoint(), QSize(iconSize, iconSize)));
        painter.setFont(font);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRectF(origin + QPointF(iconSize + 6, 0), QSizeF(metrics.horizontalAdvance(text) + 2, metrics.height())),
                         Qt::AlignLeft | Qt::AlignVCenter, text);
    }
};

// The main column: the drop target of the Session, with the overlay kept over its whole area.
class MainColumn final : public QWidget {
public:
    // The overlay is made before the column's other children and therefore lies below them until
    // it is raised.
    MainColumn(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
        setObjectName(QStringLiteral("session-main-column"));
        setAcceptDrops(true);
        overlay_ = new DropOverlay(this);
    }
    QWidget* overlay() const { return overlay_; }
    // Told the column's new height after each resize.
    std::function<void(int)> resized;
    // Raised each time it is shown, because widgets added to the column later are stacked above
    // it. The geometry is set here too, so it fits even if the column has not been resized since.
    void showOverlay(bool shown) {
        if (shown) {
            overlay_->setGeometry(rect().adjusted(overlayInset, overlayInset, -overlayInset, -overlayInset));
            overlay_->raise();
        }
        overlay_->setVisible(shown);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Follows the size while hidden as well, so the overlay and the column cannot drift apart.
        overlay_->setGeometry(rect().adjusted(overlayInset, overlayInset, -overlayInset, -overlayInset));
        if (resized) resized(height());
    }
    void dragEnterEvent(QDragEnterEvent* event) override {
        // A Session that cannot take files refuses the drag outright: no overlay, no drop.
        if (!view_.acceptsDroppedAttachments()) {
            event->ignore();
            return;
        }
        event->acceptProposedAction();
        // Sets state rather than showing the overlay directly: the view's refresh compares this
        // flag with the overlay and shows or hides it.
        view_.setDroppingAttachments(true);
    }
    // Asked again on each move, since the Session may stop taking files while the drag is under
    // way; the overlay flag is then cleared and the drop refused at that position.
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (view_.acceptsDroppedAttachments()) {
            event->acceptProposedAction();
        } else {
            view_.setDroppingAttachments(false);
            event->ignore();
        }
    }
    void dragLeaveEvent(QDragLeaveEvent* event) override {
        view_.setDroppingAttachments(false);
        QWidget::dragLeaveEvent(event);
    }
    void dropEvent(QDropEvent* event) override {
        const QList<QUrl> urls = event->mimeData() != nullptr ? event->mimeData()->urls() : QList<QUrl>();
        // The view model decides whether the drop is taken, and its answer is what the drag's
        // source is told. A drop without mime data is passed on as an empty list.
        if (view_.dropAttachments(SessionAttachmentURLPolicy::canonicalFilePaths(urls))) {
            event->acceptProposedAction();
        } else {
            event->ignore();
        }
    }

private:
    SessionWorkspaceViewModel& view_;
    DropOverlay* overlay_;
};


}  // namespace

// The view model is made in the initializer list because the widgets built in the body take a
// reference to it. The observers and the first refresh come last, when the members that refresh
// reads are set.
SessionWorkspaceView::SessionWorkspaceView(WorkspaceModel& model, WorkspaceWindowState& windowState, KORVELSession session,
                                           std::shared_ptr<UserDefaults> defaults, SessionWorkspaceViewModel::Given given,
                                           Slots parts, QWidget* parent)
    : QWidget(parent),
      view_(std::make_unique<SessionWorkspaceViewModel>(model, windowState, std::move(session), std::move(defaults), std::move(given))),
      slots_(std::move(parts)),
      chooser_(this) {
    setObjectName(QStringLiteral("session-view"));
    const bool workspace = view_->presentation() == SessionWorkspaceViewModel::Presentation::workspace;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName(QStringLiteral("session-split"));
    // Dragging the handle cannot shrink a pane to nothing, so the inspector is hidden through the
    // window state's flag and not by the splitter.
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);

    auto* main = new MainColumn(*view_, splitter_);
    main_ = main;
    overlay_ = main->overlay();
    auto* column = new QVBoxLayout(main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (workspace) {
        // Without an export slot the view exports through its view model, when it was given a service.
        std::function<void()> exportAction = slots_.exportSession;
        // A slot's action wins over the view's own. If there is neither, the function stays empty
        // and the header keeps its export button off.
        if (!exportAction && view_->given().exportService != nullptr) exportAction = [this] { view_->exportSession(); };
        header_ = new SessionWorkspaceHeader(*view_, std::move(exportAction), main);
        column->addWidget(header_);
        column->addWidget(new SessionExportNoticeRow(*view_, main));
        transcript_ = new SessionTranscriptView(*view_, main);
        column->addWidget(transcript_, 1);
        column->addWidget(new ThemedDivider(main));
        // A slot replaces the built-in composer, and the same pattern is used for the inspector
        // and the companion surface.
        composer_ = slots_.composer ? slots_.composer(*view_, main) : new SharedComposer(*view_, main);
        column->addWidget(composer_);
        // The refused files and the files to send take at most a third of the column and scroll
        // beyond it, so the transcript keeps its room.
        if (auto* shared = qobject_cast<SharedComposer*>(composer_)) {
            // Set for the shared composer alone; with another composer the cast gives null and the
            // column reports its height to nobody. A column 900 high allows rows up to 300.
            main->resized = [shared](int height) { shared->details()->setRowsMaximumHeight(height / 3); };
        }
        inspector_ = slots_.inspector ? slots_.inspector(*view_, splitter_) : new SessionInspectorView(*view_, {}, splitter_);
        inspector_->setMinimumWidth(inspectorMinimumWidth);
        inspector_->setMaximumWidth(inspectorMaximumWidth);
    } else {
        column->addWidget(slots_.companionSurface ? slots_.companionSurface(*view_, main) : new CompanionSurface(*view_, main), 1);
    }
    // The order of adding fixes the indices used below: the column is 0 and the inspector 1. With
    // stretch factors 1 and 0, a wider window gives its extra width to the column.
    splitter_->addWidget(main);
    splitter_->setStretchFactor(0, 1);
    if (inspector_ != nullptr) {
        splitter_->addWidget(inspector_);
        splitter_->setStretchFactor(1, 0);
        // Starts hidden, so the first refresh sees a difference when the window state wants it
        // shown, and gives it its first width.
        inspector_->hide();
    }

    // The last known value, taken before observing. The preferences may send a notice without this
    // flag having flipped, and the comparison in the observer keeps such a notice from the view
    // model.
    privateModeWasEnabled_ = model.privateModePreferences().isEnabled();
    privateModeSubscription_ = model.privateModePreferences().changes().observe([this] {
        const bool enabled = view_->model().privateModePreferences().isEnabled();
        if (enabled == privateModeWasEnabled_) return;
        privateModeWasEnabled_ = enabled;
        view_->privateModeDidChange(enabled);
    });
    subscription_ = view_->changes().observe([this] { refresh(); });
    // Applies the state that was already there before the observer was added.
    refresh();
}

SessionWorkspaceView::~SessionWorkspaceView() {
    // The children and the confirmation read the view model: they go first.
    subscription_.reset();
    privateModeSubscription_.reset();
    // The box may not exist; deleting null does nothing.
    delete confirmation_.data();
    // Takes the header, transcript, composer and inspector with it while view_ is still alive.
    // Left to QWidget's own cleanup, they would be destroyed after the view model they refer to.
    delete splitter_;
}

// Runs for each change of the view model, streamed text included, so the steps compare with what
// is already shown before they do anything costly or visible. The composer and inspector are null
// in the companion presentation.
void SessionWorkspaceView::refresh() {
    WorkspaceModel& model = view_->model();
    // Nothing can be composed until the Session store has loaded successfully.
    if (composer_ != nullptr) composer_->setEnabled(model.didLoadSessionStoreSuccessfully());
    if (inspector_ != nullptr) {
        const bool shown = view_->windowState().isInspectorVisible();
        // isVisibleTo tells whether the inspector would show if this view did. Plain isVisible is
        // false for as long as the view itself is off screen and would report a difference on each
        // refresh.
        if (shown != inspector_->isVisibleTo(this)) {
            inspector_->setVisible(shown);
            // The ideal width is applied the first time the inspector is shown; later showings
            // leave the sizes to the splitter, so a dragged width is kept. If the ideal were 280,
            // a splitter 1000 wide would be split into 720 and 280, while one still 100 wide would
            // be counted as 560 and split evenly.
            if (shown && !inspectorSized_) {
                inspectorSized_ = true;
                const int total = std::max(splitter_->width(), inspectorIdealWidth * 2);
                splitter_->setSizes({total - inspectorIdealWidth, inspectorIdealWidth});
            }
        }
    }
    // The constructor stores a MainColumn in main_ in both presentations, so the cast holds.
    auto* main = static_cast<MainColumn*>(main_);
    if (main->overlay()->isVisible() != view_->state.isDroppingAttachments) main->showOverlay(view_->state.isDroppingAttachments);
    syncProviderConfirmation();
    openFileChooserIfAsked();
    // A hidden view does not reconcile; showEvent does it when the view appears. A visible one
    // does so when the revision string differs from the last one seen.
    if (isVisible()) {
        std::string revision = view_->modelSelectionReconciliationRevision();
        if (!hasReconciledRevision_ || revision != reconciledRevision_) {
            hasReconciledRevision_ = true;
            reconciledRevision_ = std::move(revision);
            scheduleReconciliation();
        }
    }
}

// The revision is stored before the run is scheduled, so a refresh that follows with the same
// revision does not schedule another. Qt marks the widget visible before sending this event, so a
// file request made while the view was hidden passes the visibility check below.
void SessionWorkspaceView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Appearing starts a run of its own, whatever revision an earlier showing saw.
    reconciledRevision_ = view_->modelSelectionReconciliationRevision();
    hasReconciledRevision_ = true;
    scheduleReconciliation();
    openFileChooserIfAsked();
}

// Reconciling waits for the event loop, so it does not run inside the refresh or show event that
// asked for it. Requests made before then collapse into the last: three calls take generations 1,
// 2 and 3, and the first two timers return because the counter stands at 3. With this as the
// timer's context, a destroyed view is not called.
void SessionWorkspaceView::scheduleReconciliation() {
    const int generation = ++reconciliationGeneration_;
    QTimer::singleShot(0, this, [this, generation] {
        if (generation != reconciliationGeneration_) return;
        ++reconciliationRuns_;
        view_->reconcileModelSelection();
    });
}

// Keeps one box open for as long as a provider target is pending, whichever side ends it: the user
// by answering, or other code by clearing the target.
void SessionWorkspaceView::syncProviderConfirmation() {
    const auto& pending = view_->state.pendingProviderTarget;
    if (!pending) {
        if (confirmation_) {
            // The target went away without an answer. The pointer is cleared and the signals are
            // cut before close, because closing emits finished, and its handler would take that as
            // a dismissal by the user.
            QMessageBox* box = confirmation_;
            confirmation_.clear();
            box->disconnect(this);
            box->close();
            box->deleteLater();
        }
        return;
    }
    if (!confirmation_) {
        auto* box = new QMessageBox(this);
        box->setObjectName(QStringLiteral("provider-confirmation"));
        box->setIcon(QMessageBox::NoIcon);
        box->setWindowTitle(QString::fromLatin1(SessionWorkspaceViewModel::providerConfirmationTitle));
        box->setText(QString::fromLatin1(SessionWorkspaceViewModel::providerConfirmationTitle));
        box->setTextFormat(Qt::PlainText);
        QPushButton* use = box->addButton(QString::fromLatin1(SessionWorkspaceViewModel::providerConfirmationButton), QMessageBox::AcceptRole);
        use->setObjectName(QStringLiteral("provider-confirmation-use"));
        QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        cancel->setObjectName(QStringLiteral("provider-confirmation-cancel"));
        // Return accepts and Escape cancels. Closing the box by its window frame counts as the
        // escape button, so it dismisses as well.
        box->setDefaultButton(use);
        box->setEscapeButton(cancel);
        box->setWindowModality(Qt::WindowModal);
        connect(box, &QMessageBox::finished, this, [this, box, use] {
            // Ignores a box that is no longer the current one.
            if (confirmation_ != box) return;
            const bool confirmed = box->clickedButton() == use;
            // Cleared before the answer is passed on, since confirming or dismissing may change
            // the state and lead back into this function, which must not find the finished box and
            // close it again.
            confirmation_.clear();
            box->deleteLater();
            if (confirmed) {
                view_->confirmPendingProviderTarget();
            } else {
                view_->dismissPendingProviderTarget();
            }
        });
        // Stored before opening, so a refresh that arrives meanwhile finds this box and does not
        // make a second. open returns at once, and the answer comes through finished.
        confirmation_ = box;
        box->open();
    }
    // Outside the creation branch, so a box already open gets the new text when the pending target
    // changes.
    const QString message = QString::fromStdString(view_->providerConfirmationMessage().value_or(""));
    if (confirmation_->informativeText() != message) confirmation_->setInformativeText(message);
}

// Called from refresh and on showing, so it must be harmless to repeat: an open chooser, a hidden
// view or no request ends it at once.
void SessionWorkspaceView::openFileChooserIfAsked() {
    WorkspaceWindowState& window = view_->windowState();
    // Without an import service that takes files there is no chooser to open; the request stays
    // as the window state holds it.
    if (!window.showsAttachmentImporter() || chooser_.isOpen() || !isVisible()) return;
    if (!view_->model().attachmentImportService().isAvailable()) return;
    FileChooser::Request request;
    request.title = QStringLiteral("Attach Files");
    for (const std::string& pattern : AttachmentImportService::allowedFileNamePatterns()) {
        request.namePatterns.push_back(QString::fromStdString(pattern));
    }
    chooser_.choose(request,
                    [this](const FileChooser::Outcome& outcome) {
                        // The request is lowered before the result is handled. Left raised, it
                        // would let a refresh during finishChoosingFiles open the chooser again.
                        view_->windowState().showsAttachmentImporter.set(false);
                        SessionWorkspaceViewModel::ChosenFiles chosen;
                        // Either the error or the files are passed on, never both. Chosen files go
                        // through the same path policy as dropped ones.
                        if (outcome.error) {
                            chosen.error = outcome.error->toStdString();
                        } else {
                            chosen.files = SessionAttachmentURLPolicy::canonicalFilePaths(outcome.files);
                        }
                        view_->finishChoosingFiles(chosen);
                    });
}

// Paints the theme's backdrop where KORVELThemedRoot reports this view as uncovered, and skips the
// work when nothing is left. The clip limits the area, but the backdrop is laid out over the full
// rect, so a partial repaint lines up with what is already on screen. The companion presentation
// gets no backdrop from here.
void SessionWorkspaceView::paintEvent(QPaintEvent* event) {
    if (view_->presentation() != SessionWorkspaceViewModel::Presentation::workspace) return;
    const QRegion area = KORVELThemedRoot::uncoveredRegion(*this, event->region());
    if (area.isEmpty()) return;
    QPainter painter(this);
    painter.setClipRegion(area);
    KORVELThemeBackdrop::paint(painter, QRectF(rect()), KORVELThemedRoot::themeFor(this));
}

}  // namespace korvel
