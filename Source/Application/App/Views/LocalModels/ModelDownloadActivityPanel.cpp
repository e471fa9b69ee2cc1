/*
 * Builds its fixed widgets once and from then on only refills, shows or hides them; queue rows
 * alone come and go. Data arrives through display, which keeps a copy in sections_ and brings the
 * widgets into line with it. Clicks travel the other way, straight to the library, and perform
 * takes its model from that same copy. Nothing here listens to the library, so the panel shows a
 * change only once its owner calls display again.
 */
#include "Views/LocalModels/ModelDownloadActivityPanel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>

#include "LocalModels/LocalModelLibrary.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/LocalModelsTone.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Inside a QDialog push buttons are auto-default, so Return could press one by accident; turning
// that off keeps Return away from these.
QPushButton* flatButton(const QString& title, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

ModelDownloadActivityPanel::ModelDownloadActivityPanel(LocalModelLibrary& library, QWidget* parent) : QWidget(parent), library_(library) {
    setObjectName("model-download-activity");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    auto* headerIcon = new QLabel(this);
    SymbolIcon::assign(*headerIcon, "arrow.down.circle.fill", 20);
    header->addWidget(headerIcon);
    // Created without a parent: the panel adopts the label when the header layout joins the column
    // below.
    header->addWidget(new StyledLabel(qt(DownloadActivityPresentation::title), KORVELTextStyle::title3, KORVELFontWeight::bold));
    header->addStretch(1);
    waiting_ = new StyledLabel("", KORVELTextStyle::callout, KORVELFontWeight::semibold, StyledLabel::Tone::secondary, this);
    waiting_->setObjectName("model-download-waiting-count");
    header->addWidget(waiting_);
    column->addLayout(header);

    notice_ = new QWidget(this);
    notice_->setObjectName("model-download-queue-notice");
    auto* noticeRow = new QHBoxLayout(notice_);
    noticeRow->setContentsMargins(0, 0, 0, 0);
    auto* noticeIcon = new QLabel(notice_);
    SymbolIcon::assign(*noticeIcon, "checkmark.circle", 16);
    noticeRow->addWidget(noticeIcon, 0, Qt::AlignTop);
    noticeText_ = new StyledLabel("", KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::secondary, notice_);
    noticeText_->setObjectName("model-download-queue-notice-text");
    noticeText_->setWordWrap(true);
    noticeRow->addWidget(noticeText_, 1);
    auto* dismiss = flatButton(tr("Dismiss"), "model-download-queue-notice-dismiss", notice_);
    connect(dismiss, &QPushButton::clicked, this, [this] { library_.clearDownloadQueueNotice(); });
    noticeRow->addWidget(dismiss, 0, Qt::AlignTop);
    column->addWidget(notice_);

    summary_ = new QWidget(this);
    summary_->setObjectName("active-model-download-summary");
    auto* summaryColumn = new QVBoxLayout(summary_);
    summaryColumn->setContentsMargins(0, 0, 0, 0);
    summaryColumn->setSpacing(8);
    summaryName_ = new StyledLabel("", KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, summary_);
    summaryName_->setObjectName("active-model-download-name");
    summaryColumn->addWidget(summaryName_);
    progressBlock_ = new QWidget(summary_);
    auto* progressColumn = new QVBoxLayout(progressBlock_);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    progressColumn->setSpacing(4);
    progressLabel_ = new StyledLabel("", KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::primary, progressBlock_);
    progressLabel_->setObjectName("active-model-download-stage");
    progress_ = new QProgressBar(progressBlock_);
    progress_->setObjectName("active-model-download-progress");
    // The bar counts in thousandths, and display scales the progress fraction by the same 1000;
    // the two must change together.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progressValue_ = new StyledLabel("", KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, progressBlock_);
    progressValue_->setObjectName("active-model-download-value");
    progressColumn->addWidget(progressLabel_);
    progressColumn->addWidget(progress_);
    progressColumn->addWidget(progressValue_);
    summaryColumn->addWidget(progressBlock_);
    line_ = new QWidget(summary_);
    auto* lineRow = new QHBoxLayout(line_);
    lineRow->setContentsMargins(0, 0, 0, 0);
    lineRow->setSpacing(6);
    lineIcon_ = new QLabel(line_);
    lineText_ = new QLabel(line_);
    lineText_->setObjectName("active-model-download-line");
    // Qt's default format guesses, and would render a text that looks like HTML as markup.
    lineText_->setTextFormat(Qt::PlainText);
    lineText_->setWordWrap(true);
    lineRow->addWidget(lineIcon_, 0, Qt::AlignTop);
    lineRow->addWidget(lineText_, 1);
    summaryColumn->addWidget(line_);
    buttonRow_ = new QWidget(summary_);
    auto* buttons = new QHBoxLayout(buttonRow_);
    buttons->setContentsMargins(0, 0, 0, 0);
    // This order is the order on screen, whatever order display receives its buttons in. Each
    // action that display or the tab chain looks up needs an entry here, because buttons_.at
    // throws for a missing one.
    const std::pair<DownloadActivityAction, const char*> actions[] = {
        {DownloadActivityAction::pause, "pause"},
        {DownloadActivityAction::cancel, "cancel"},
        {DownloadActivityAction::resume, "resume"},
        {DownloadActivityAction::discard, "discard"},
    };
    for (const auto& [action, name] : actions) {
        auto* button = new QPushButton(buttonRow_);
        button->setObjectName(QString("active-model-download-") + name);
        button->setAutoDefault(false);
        // The action is copied into the handler, which runs long after the loop variable is gone.
        connect(button, &QPushButton::clicked, this, [this, action = action] { perform(action); });
        buttons->addWidget(button);
        buttons_[action] = button;
    }
    buttons->addStretch(1);
    summaryColumn->addWidget(buttonRow_);
    column->addWidget(summary_);

    queueDivider_ = new QFrame(this);
    static_cast<QFrame*>(queueDivider_)->setFrameShape(QFrame::HLine);
    static_cast<QFrame*>(queueDivider_)->setFrameShadow(QFrame::Plain);
    queueDivider_->setForegroundRole(QPalette::Mid);
    column->addWidget(queueDivider_);
    queue_ = new QWidget(this);
    queue_->setObjectName("model-download-queue");
    queueRows_ = new QVBoxLayout(queue_);
    queueRows_->setContentsMargins(0, 0, 0, 0);
    queueRows_->setSpacing(8);
    // The title takes index 0 of this layout, which is why display counts its rows from 1.
    queueRows_->addWidget(new StyledLabel(qt(DownloadActivityPresentation::queueTitle), KORVELTextStyle::headline));
    column->addWidget(queue_);
    // Running display on the default sections sets the first visibility of each part by the same
    // code as later updates. The argument is the member itself, so the copy at the start of
    // display is a self-assignment here.
    display(sections_);
}

// Acts on what was last displayed, which is what the user saw when clicking, and does nothing when
// no model is active. Pause and cancel name no model and so apply to whatever the library is
// installing; resume and discard pass the displayed one.
void ModelDownloadActivityPanel::perform(DownloadActivityAction action) {
    if (!sections_.active) return;
    // A copy, not a reference: if the library call leads back to display, sections_ is overwritten
    // while the model is still in use.
    const CuratedModel model = sections_.active->model;
    switch (action) {
        case DownloadActivityAction::pause: library_.pauseInstallation(); break;
        case DownloadActivityAction::cancel: library_.cancelInstallation(); break;
        // The library resumes under the acknowledgement it recorded when the download began.
        case DownloadActivityAction::resume: library_.install(model, false, false); break;
        case DownloadActivityAction::discard: library_.discardPausedInstallation(model); break;
    }
}

// Replaces the whole picture: whatever is absent from the new sections gets hidden or removed.
// Rows are first created, refilled and ordered, then the tab chain is laid through them, and last
// the rows that dropped out are deleted. Absent texts are set to empty; a hidden summary keeps its
// old contents until the next active model.
void ModelDownloadActivityPanel::display(const DownloadActivitySections& sections) {
    sections_ = sections;
    waiting_->setVisible(sections.waitingCount.has_value());
    waiting_->setText(qt(sections.waitingCount.value_or("")));
    notice_->setVisible(sections.notice.has_value());
    noticeText_->setText(qt(sections.notice.value_or("")));

    summary_->setVisible(sections.active.has_value());
    if (sections.active) {
        const DownloadActivitySummary& active = *sections.active;
        summaryName_->setText(qt(active.model.displayName));
        // Progress and state line are switched separately, so the summary can show both, one or
        // neither.
        progressBlock_->setVisible(active.progress.has_value());
        if (active.progress) {
            progressLabel_->setText(qt(active.progressLabel));
            // The cast drops the remainder: 0.4567 becomes 456 of 1000. The fraction is expected
            // between 0 and 1, since QProgressBar ignores a value outside its range and would stay
            // where it was.
            progress_->setValue(static_cast<int>(*active.progress * 1000));
            progress_->setAccessibleName(qt(active.progressLabel));
            progress_->setAccessibleDescription(qt(active.progressAccessibilityValue));
            progressValue_->setText(qt(active.progressValueLabel));
        }
        line_->setVisible(active.line.has_value());
        if (active.line) {
            const QColor colour = localModelsToneColour(active.line->tone, *this);
            SymbolIcon::assign(*lineIcon_, active.line->symbol, 16, colour);
            lineText_->setText(qt(active.line->text));
            QPalette palette = lineText_->palette();
            // The neutral colour comes from the panel's palette, not the label's own, because the
            // label may still carry the tone of an earlier display. The icon takes the tone's
            // colour in either case.
            palette.setColor(QPalette::WindowText, active.line->tone == ModelCatalogueStatusTone::neutral
                                                       ? this->palette().color(QPalette::WindowText)
                                                       : colour);
            lineText_->setPalette(palette);
        }
        // With pause and cancel wanted, resume and discard are hidden and the row stays. With none
        // wanted the whole row goes too, so it leaves no gap in the column.
        std::set<DownloadActivityAction> wanted;
        for (const DownloadActivityButton& button : active.buttons) {
            wanted.insert(button.action);
            buttons_.at(button.action)->setText(qt(button.title));
        }
        for (const auto& [action, button] : buttons_) button->setVisible(wanted.contains(action));
        buttonRow_->setVisible(!wanted.empty());
    }

    queueDivider_->setVisible(sections.showsQueue);
    queue_->setVisible(sections.showsQueue);
    std::set<std::string> present;
    int index = 1;
    for (const DownloadQueueRow& row : sections.queue) {
        const std::string key = row.itemID.uuidString();
        present.insert(key);
        // A reference into the map: a new ID yields a null entry, and assigning the widget below
        // fills it. IDs must be unique within one queue, as two rows with the same ID would share
        // a widget.
        QWidget*& widget = rows_[key];
        if (widget == nullptr) {
            widget = new QWidget(queue_);
            widget->setObjectName(qt("model-download-queue-item-" + key));
            auto* layout = new QHBoxLayout(widget);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* text = new StyledLabel("", KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::primary, widget);
            text->setObjectName("model-download-queue-item-text");
            layout->addWidget(text, 1);
            auto* remove = flatButton(tr("Remove"), "model-download-queue-item-remove", widget);
            layout->addWidget(remove);
        }
        widget->findChild<QLabel*>("model-download-queue-item-text")->setText(qt(row.text));
        auto* remove = widget->findChild<QPushButton*>("model-download-queue-item-remove");
        // The row outlives many displays. Without dropping the earlier connection, each display
        // would add another handler and one click would ask for several removals; reconnecting
        // also captures the current model.
        remove->disconnect(this);
        connect(remove, &QPushButton::clicked, this, [this, model = row.model] { library_.removeFromDownloadQueue(model); });
        // Only misplaced rows move. Going from A, B, C to A, C, A stays at 1, C is found at 3 and
        // moved to 2, and B slides to the end, where the sweep below removes it. A new widget has
        // index -1 and is simply inserted.
        if (queueRows_->indexOf(widget) != index) {
            queueRows_->removeWidget(widget);
            queueRows_->insertWidget(index, widget);
        }
        ++index;
    }
    // Tab follows reading order: Dismiss, the summary's buttons, then each queue row's Remove.
    QWidget* previous = notice_->findChild<QPushButton*>("model-download-queue-notice-dismiss");
    // Hidden buttons stay in the chain, since Qt skips them when Tab moves the focus. The chain is
    // laid again on each display because new or moved rows would otherwise be out of order.
    for (const DownloadActivityAction action :
         {DownloadActivityAction::pause, DownloadActivityAction::cancel, DownloadActivityAction::resume, DownloadActivityAction::discard}) {
        QWidget::setTabOrder(previous, buttons_.at(action));
        previous = buttons_.at(action);
    }
    for (const DownloadQueueRow& row : sections.queue) {
        QWidget* remove = rows_.at(row.itemID.uuidString())->findChild<QPushButton*>("model-download-queue-item-remove");
        QWidget::setTabOrder(previous, remove);
        previous = remove;
    }
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (present.contains(it->first)) {
            ++it;
        } else {
            // Deletion waits for the event loop, because this may run inside the click of that
            // row's own Remove button if the library's change leads straight back to display. The
            // pointer therefore stays valid for the next line.
            it->second->deleteLater();
            queueRows_->removeWidget(it->second);
            it = rows_.erase(it);
        }
    }
}

void ModelDownloadActivityPanel::paintEvent(QPaintEvent*) {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor outline = theme.accent;
    outline.setAlphaF(0.55);
    painter.setPen(QPen(outline, 1.5));
    painter.setBrush(theme.surface);
    // A stroke is centred on its path, so the frame is inset by half of the 1.5 pen. In a panel
    // 400 wide the path runs from 0.75 to 399.25 and the stroke covers 0 to 1.5 on the left, with
    // nothing clipped at the edges.
    const QRectF frame = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    painter.drawRoundedRect(frame, theme.cornerRadius, theme.cornerRadius);
}

}  // namespace korvel
