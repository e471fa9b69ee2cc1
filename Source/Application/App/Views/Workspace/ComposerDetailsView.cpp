/*
 * Builds the column of controls and notices around a Session's outgoing files once, then keeps it
 * in line with the SessionWorkspaceViewModel. The constructor creates the sections from top to
 * bottom, connects their buttons, subscribes to the view model's changes and ends with a first
 * refresh(). refresh() fetches the list of files to send once and hands that same list to the
 * attach row, the usage summary, the PDF mode and the file rows, so they agree within one pass.
 * Most sections are only shown, hidden or given new text; the rejection and file rows are rebuilt,
 * but only when their keys differ from the last build. Click handlers call the view model or its
 * workspace model and leave the display to refresh().
 */
#include "Views/Workspace/ComposerDetailsView.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/AttachmentSummaryText.h"
#include "Views/LocalModels/NemotronModelOptionsView.h"
#include "Views/Workspace/BrightArcConfigurationView.h"
#include "Views/Workspace/ComposerConfigurationBar.h"
#include "Views/Workspace/ComposerRowsArea.h"
#include "Views/Workspace/ModelCapacityInfoPopover.h"
#include "Views/Workspace/ComposerNotices.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

// The panel behind the refused files repeats these three channels with an alpha of 20 out of 255,
// about 8 %, so a change of hue has to be made in both places.
const QColor warningOrange(0xE0, 0x7B, 0x00);

// A panel drawn as a rounded rectangle of one colour behind its rows.
class RoundedPanel final : public QWidget {
public:
    RoundedPanel(QColor fill, QWidget* parent) : QWidget(parent), fill_(std::move(fill)) {}

protected:
    // Fills the whole widget without an outline. The corners outside the 8-pixel radius are left
    // unpainted, so the parent's background shows there. Child rows are kept off the edge by the
    // margins of the layout each user of the panel installs, not by this class.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(path, fill_);
    }

private:
    QColor fill_;
};

// The quaternary fill: the neutral grey of faint separators, at the given opacity.
QColor quaternary(double opacity) { return QColor::fromRgbF(0.5, 0.5, 0.5, static_cast<float>(0.45 * opacity)); }

// Makes an empty label for the sections to fill. Plain text is forced because file names and
// messages end up in these labels, and QLabel's default would treat text that looks like markup as
// rich text. Wrapping is on from the start; callers that need a single line turn it off again.
StyledLabel* text(QWidget* parent, KORVELTextStyle style, StyledLabel::Tone tone = StyledLabel::Tone::secondary,
                  std::optional<KORVELFontWeight> weight = std::nullopt) {
    auto* label = new StyledLabel(QString(), style, weight, tone, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The fixed size policy keeps the symbol at its own size, so spare width in a row goes to the text
// beside it. Without a tint an invalid QColor is passed on.
QLabel* icon(QWidget* parent, std::string_view symbol, const QColor& tint = QColor()) {
    auto* label = new QLabel(parent);
    SymbolIcon::assign(*label, symbol, 14, tint);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

// An orange, selectable caption beside a warning symbol.
QWidget* warningRow(QWidget* parent, std::string_view symbol, QLabel*& textOut) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(icon(row, symbol, warningOrange), 0, Qt::AlignTop);
    auto* label = text(row, KORVELTextStyle::caption, StyledLabel::Tone::primary);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Starts from the label's own palette and replaces only WindowText, the role a QLabel draws
    // its text with, so the other colours stay as they were.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, warningOrange);
    label->setPalette(palette);
    layout->addWidget(label, 1);
    // The row and its caption are handed back separately: refresh() hides or shows the row as a
    // whole, symbol included, and sets the text through this pointer.
    textOut = label;
    return row;
}

QString uuidText(const UUID& id) { return QString::fromStdString(id.uuidString()); }

// The switch has no default, which lets compilers warn when an origin is added without a caption.
// The captions are plain ASCII, as the caller converts them with fromLatin1().
const char* originText(SessionWorkspaceViewModel::FileToSend::Origin origin) {
    switch (origin) {
        case SessionWorkspaceViewModel::FileToSend::Origin::manual: return "Added manually";
        case SessionWorkspaceViewModel::FileToSend::Origin::fullContext: return "Included by Full Context";
        case SessionWorkspaceViewModel::FileToSend::Origin::recentTurns: return "Included from Recent Turns";
    }
    // Reached only by a value outside the listed origins; the caption is then blank.
    return "";
}

// An icon-only button with its tooltip, name and identity.
QToolButton* iconButton(QWidget* parent, std::string_view symbol, const QString& tooltip, const QString& name, const QString& identifier) {
    auto* button = new QToolButton(parent);
    SymbolIcon::assign(*button, symbol);
    button->setAutoRaise(true);
    button->setToolTip(tooltip);
    // An icon-only button has no text of its own for a screen reader to announce, so the name has
    // to be given explicitly.
    button->setAccessibleName(name);
    button->setObjectName(identifier);
    // Accepts focus by Tab as well as by click. The Tab half is what makes the order set in
    // orderRowButtons() matter for these buttons.
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

}  // namespace

ComposerDetailsView::ComposerDetailsView(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("composer-details"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    // 1. The archived notice.
    archived_ = new QWidget(this);
    archived_->setObjectName(QStringLiteral("archived-session-read-only"));
    {
        auto* row = new QHBoxLayout(archived_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        row->addWidget(icon(archived_, "archivebox"), 0, Qt::AlignTop);
        auto* label = text(archived_, KORVELTextStyle::caption);
        label->setText(QStringLiteral("This Session is archived. Restore it to change the model, edit context, attach files or send a message."));
        row->addWidget(label, 1);
        // The container has no text of its own, so the notice is repeated as its accessible name.
        // Reading it from the label keeps the two identical.
        archived_->setAccessibleName(label->text());
    }
    column->addWidget(archived_);

    // 2. The configuration bar on its panel.
    auto* bar = new RoundedPanel(quaternary(0.3), this);
    bar->setObjectName(QStringLiteral("composer-configuration-panel"));
    {
        auto* layout = new QVBoxLayout(bar);
        layout->setContentsMargins(4, 6, 4, 6);
        // No pointer is kept. The strip subscribes to the view model itself, so refresh() here has
        // no need to reach it, and its parent panel owns it.
        layout->addWidget(new ComposerConfigurationBar(view_, bar));
    }
    column->addWidget(bar);

    // 3, 4. The Client destination (workspace only) and the capacity warning.
    if (view_.presentation() == SessionWorkspaceViewModel::Presentation::workspace) {
        // Assigned only in the workspace presentation; code that uses destination_ has to allow
        // for the companion, where this step is skipped.
        destination_ = new ProviderDestinationNoticeView(view_, this);
        column->addWidget(destination_);
    }
    column->addWidget(new InputCapacityWarning(view_, this));

    // 5. The attach row.
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        attach_ = new QPushButton(QStringLiteral("Attach Files"), this);
        attach_->setObjectName(QStringLiteral("attach-files"));
        SymbolIcon::assign(*attach_, "paperclip");
        attach_->setToolTip(QStringLiteral("Choose files to attach to the next Session request"));
        // Push buttons inside a QDialog are auto-default, which lets Enter press them. Turning
        // that off keeps Enter from triggering this button there; the other push buttons below do
        // the same.
        attach_->setAutoDefault(false);
        connect(attach_, &QPushButton::clicked, this, [this] { view_.attachFiles(); });
        row->addWidget(attach_);
        importing_ = new QProgressBar(this);
        // Equal minimum and maximum turn a QProgressBar into a busy indicator without a
        // percentage.
        importing_->setRange(0, 0);
        importing_->setTextVisible(false);
        importing_->setFixedSize(16, 16);
        row->addWidget(importing_);
        importingText_ = text(this, KORVELTextStyle::caption);
        importingText_->setText(QStringLiteral("Importing\u2026"));
        importingText_->setWordWrap(false);
        row->addWidget(importingText_);
        // Shares the row with the importing indicator: refresh() shows either the indicator and
        // its caption or this status, not both. The stretch lets the status take the remaining
        // width and wrap.
        status_ = text(this, KORVELTextStyle::caption);
        status_->setObjectName(QStringLiteral("selected-model-supported-input"));
        row->addWidget(status_, 1);
        column->addLayout(row);
    }

    // 6. The usage summary.
    usage_ = new QWidget(this);
    usage_->setObjectName(QStringLiteral("pending-attachment-usage"));
    {
        auto* layout = new QVBoxLayout(usage_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(3);
        auto* title = text(usage_, KORVELTextStyle::caption, StyledLabel::Tone::primary, KORVELFontWeight::bold);
        title->setText(QStringLiteral("Files to Send"));
        layout->addWidget(title);
        usageLine_ = text(usage_, KORVELTextStyle::caption2, StyledLabel::Tone::primary);
        // Digits of equal width keep the line from shifting sideways as its figures change.
        usageLine_->setFontVariant(KORVELFontVariant::monospacedDigits);
        layout->addWidget(usageLine_);
        usageNote_ = text(usage_, KORVELTextStyle::caption2);
        layout->addWidget(usageNote_);
    }
    column->addWidget(usage_);

    // 7. The PDF mode.
    pdfRow_ = new QWidget(this);
    pdfRow_->setObjectName(QStringLiteral("pdf-processing-mode-row"));
    pdfRow_->setToolTip(QStringLiteral("Auto uses searchable text and images for pages without text. Visual includes every page image for "
                                       "figures and layout. The original PDF is preserved."));
    {
        auto* layout = new QVBoxLayout(pdfRow_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        pdfPicker_ = new QWidget(pdfRow_);
        pdfPicker_->setObjectName(QStringLiteral("pdf-processing-mode"));
        pdfPicker_->setAccessibleName(QStringLiteral("PDF mode"));
        pdfPicker_->setMaximumWidth(360);
        auto* segments = new QHBoxLayout(pdfPicker_);
        segments->setContentsMargins(0, 0, 0, 0);
        segments->setSpacing(0);
        // A child of pdfPicker_, so disabling the picker in refresh() greys out this title
        // together with the segments.
        auto* title = text(pdfPicker_, KORVELTextStyle::caption, StyledLabel::Tone::primary);
        title->setText(QStringLiteral("PDF mode"));
        title->setWordWrap(false);
        segments->addWidget(title);
        segments->addSpacing(8);
        pdfModes_ = new QButtonGroup(pdfPicker_);
        pdfModes_->setExclusive(true);
        const std::pair<KORVELPDFProcessingMode, const char*> modes[] = {
            {KORVELPDFProcessingMode::automatic, "Auto"}, {KORVELPDFProcessingMode::text, "Text"}, {KORVELPDFProcessingMode::visual, "Visual"}};
        for (const auto& [mode, label] : modes) {
            auto* segment = new QPushButton(QString::fromLatin1(label), pdfPicker_);
            segment->setCheckable(true);
            segment->setAutoDefault(false);
            // The name is derived from the visible label, so "Auto" gives
            // "pdf-processing-mode-auto". Rewording a label therefore changes the segment's object
            // name too.
            segment->setObjectName(QStringLiteral("pdf-processing-mode-") + QString::fromLatin1(label).toLower());
            // The button id is the mode's enum value. refresh() uses it to find the segment for a
            // mode, and the click handler casts it back. An enumerator of -1 would not work here,
            // since Qt then assigns an id of its own.
            pdfModes_->addButton(segment, static_cast<int>(mode));
            segments->addWidget(segment, 1);
        }
        // idClicked is emitted for clicks but not for setChecked(), so when refresh() selects a
        // segment the mode is not sent back to the view model.
        connect(pdfModes_, &QButtonGroup::idClicked, this,
                [this](int id) { view_.setPDFProcessingMode(static_cast<KORVELPDFProcessingMode>(id)); });
        layout->addWidget(pdfPicker_);
        // These lines sit beside the picker rather than inside it, so their text stays selectable
        // while the picker is disabled.
        pdfLines_ = new QVBoxLayout;
        pdfLines_->setSpacing(2);
        layout->addLayout(pdfLines_);
    }
    column->addWidget(pdfRow_);

    // 8, 9. The notice and the model issue.
    noticeRow_ = warningRow(this, "exclamationmark.triangle", notice_);
    notice_->setObjectName(QStringLiteral("attachment-notice"));
    column->addWidget(noticeRow_);
    issueRow_ = warningRow(this, "exclamationmark.triangle.fill", issue_);
    issue_->setObjectName(QStringLiteral("pending-attachment-model-issue"));
    column->addWidget(issueRow_);

    // 10, 11. The refused files and the files to send, scrolling together once they are long.
    rowsArea_ = new ComposerRowsArea(this);
    auto* rows = new QWidget(this);
    rows->setObjectName(QStringLiteral("composer-attachment-rows-content"));
    auto* rowsColumn = new QVBoxLayout(rows);
    rowsColumn->setContentsMargins(0, 0, 0, 0);
    rowsColumn->setSpacing(6);

    rejections_ = new RoundedPanel(QColor(0xE0, 0x7B, 0x00, 20), rows);
    // The name is set once from the Session the view was built for; refresh() does not rename the
    // panel.
    rejections_->setObjectName(QStringLiteral("attachment-rejections-") + uuidText(view_.session().id));
    {
        auto* layout = new QVBoxLayout(rejections_);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(6);
        auto* header = new QHBoxLayout;
        header->addWidget(icon(rejections_, "exclamationmark.triangle", warningOrange));
        auto* title = text(rejections_, KORVELTextStyle::caption, StyledLabel::Tone::primary, KORVELFontWeight::bold);
        title->setText(QStringLiteral("Attachments not added"));
        QPalette palette = title->palette();
        palette.setColor(QPalette::WindowText, warningOrange);
        title->setPalette(palette);
        header->addWidget(title, 1);
        dismissAll_ = new QPushButton(QStringLiteral("Dismiss All"), rejections_);
        dismissAll_->setObjectName(QStringLiteral("dismiss-all-attachment-rejections"));
        dismissAll_->setToolTip(QStringLiteral("Dismiss all attachment rejection messages for this Session"));
        dismissAll_->setAutoDefault(false);
        connect(dismissAll_, &QPushButton::clicked, this, [this] { view_.model().clearAttachmentRejections(view_.session().id); });
        header->addWidget(dismissAll_);
        layout->addLayout(header);
        // Kept apart from the header so that rebuildRejections() can empty this layout completely
        // while "Dismiss All" survives. orderRowButtons() uses that button as the fixed start of
        // the row buttons.
        rejectionRows_ = new QVBoxLayout;
        rejectionRows_->setSpacing(6);
        layout->addLayout(rejectionRows_);
    }
    rowsColumn->addWidget(rejections_);

    files_ = new QWidget(rows);
    fileRows_ = new QVBoxLayout(files_);
    fileRows_->setContentsMargins(0, 0, 0, 0);
    fileRows_->setSpacing(4);
    rowsColumn->addWidget(files_);
    rowsArea_->setRows(rows);
    column->addWidget(rowsArea_);

    // 12. The exclusions.
    exclusion_ = new QWidget(this);
    exclusion_->setObjectName(QStringLiteral("excluded-context-files"));
    {
        auto* row = new QHBoxLayout(exclusion_);
        row->setContentsMargins(0, 0, 0, 0);
        exclusionText_ = text(exclusion_, KORVELTextStyle::caption);
        row->addWidget(exclusionText_, 1);
        restore_ = new QPushButton(QStringLiteral("Restore"), exclusion_);
        restore_->setObjectName(QStringLiteral("restore-context-files"));
        restore_->setToolTip(QStringLiteral("Restore context-selected files to this request"));
        restore_->setAutoDefault(false);
        connect(restore_, &QPushButton::clicked, this, [this] { view_.restoreExcludedFiles(); });
        row->addWidget(restore_);
    }
    column->addWidget(exclusion_);

    // Has to stay at the end: refresh() uses the widgets created above without null checks, so
    // neither a notification nor the direct call may come before they exist. The direct call fills
    // in the initial state, as the subscription only reports later changes.
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

// Can be run on any change, since it derives everything from the view model's present state.
// Optional values double as visibility: an empty optional hides its section.
void ComposerDetailsView::refresh() {
    const KORVELSession& session = view_.currentSession();
    archived_->setVisible(session.isArchived);

    const std::vector<SessionWorkspaceViewModel::FileToSend> files = view_.filesToSend();
    const SessionWorkspaceViewModel::AttachRow attach = view_.attachRow(files);
    attach_->setEnabled(attach.isEnabled);
    importing_->setVisible(attach.isImporting);
    importingText_->setVisible(attach.isImporting);
    status_->setVisible(!attach.isImporting);
    status_->setText(QString::fromStdString(attach.status));

    const std::optional<SessionWorkspaceViewModel::UsageSummary> usage = view_.usageSummary(files);
    usage_->setVisible(usage.has_value());
    // Without a summary the labels keep their previous text, which does not show because the
    // section is hidden.
    if (usage) {
        usageLine_->setText(QString::fromStdString(usage->line));
        usageNote_->setText(QString::fromStdString(usage->note));
        usage_->setAccessibleName(QStringLiteral("Files to Send, ") + usageLine_->text());
    }

    const std::optional<SessionWorkspaceViewModel::PDFModeRow> pdf = view_.pdfModeRow(files);
    pdfRow_->setVisible(pdf.has_value());
    if (pdf) {
        // button() returns null when no segment carries this mode, and the selection then stays as
        // it is. Checking one segment unchecks the others, because the group is exclusive.
        if (QAbstractButton* selected = pdfModes_->button(static_cast<int>(pdf->mode)); selected != nullptr && !selected->isChecked()) {
            selected->setChecked(true);
        }
        pdfPicker_->setEnabled(pdf->isEnabled);
        // Labels are reused and only the difference is removed or added. Going from three coverage
        // lines to one drops the last two; going from one to three keeps the first and appends
        // two. Both loops compare against the same size, so the counts match before the texts are
        // set.
        while (pdfLines_->count() > static_cast<int>(pdf->coverageLines.size())) {
            QLayoutItem* item = pdfLines_->takeAt(pdfLines_->count() - 1);
            // takeAt() only detaches the layout item, and deleting a layout item does not delete
            // its widget, so both have to be deleted, the widget first while the item can still
            // name it.
            delete item->widget();
            delete item;
        }
        while (pdfLines_->count() < static_cast<int>(pdf->coverageLines.size())) {
            auto* line = text(pdfRow_, KORVELTextStyle::caption2);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            pdfLines_->addWidget(line);
        }
        for (std::size_t i = 0; i < pdf->coverageLines.size(); ++i) {
            // The cast relies on pdfLines_ holding nothing but labels made by text(). Adding a
            // spacer or a nested layout there would break it, as widget() would be null.
            static_cast<QLabel*>(pdfLines_->itemAt(static_cast<int>(i))->widget())->setText(QString::fromStdString(pdf->coverageLines[i]));
        }
    }

    const std::optional<std::string> notice = view_.windowState().attachmentNotice();
    noticeRow_->setVisible(notice.has_value());
    notice_->setText(notice ? QString::fromStdString(*notice) : QString());
    const std::optional<std::string> issue = view_.pendingAttachmentModelIssue();
    issueRow_->setVisible(issue.has_value());
    issue_->setText(issue ? QString::fromStdString(*issue) : QString());

    // Stored first so that both rebuilds run on every pass. In the next condition rebuildFiles()
    // stands on the left for the same reason: with the operands swapped, a rebuilt rejection list
    // would short-circuit past it and leave the file rows stale.
    const bool rebuilt = rebuildRejections();
    if (rebuildFiles(files) || rebuilt) orderRowButtons();
    // Asks isHidden(), the explicit state of each part, rather than isVisible(). The latter is
    // also false while an ancestor is hidden or the window is not yet shown, so the area, once
    // hidden, could never find a reason to reappear. Both rebuild functions must have set the
    // visibility beforehand.
    rowsArea_->setVisible(!rejections_->isHidden() || !files_->isHidden());

    const std::optional<std::string> excluded = view_.exclusionRowText();
    exclusion_->setVisible(excluded.has_value());
    exclusionText_->setText(excluded ? QString::fromStdString(*excluded) : QString());
}

void ComposerDetailsView::setRowsMaximumHeight(int height) { rowsArea_->setMaximumRowsHeight(height); }

// Chains the buttons pairwise, each call placing the second widget right after the first. With two
// refused files and one file to send, the order becomes the last PDF segment, "Dismiss All",
// dismiss 1, dismiss 2, remove 1, "Restore". With no rows, "Restore" directly follows "Dismiss
// All". Hidden buttons keep their place in the chain and are passed over by Tab.
void ComposerDetailsView::orderRowButtons() {
    // Rebuilt rows join the end of the window's focus chain; they belong after the PDF mode and
    // "Dismiss All", before what follows the rows ("Restore", then the message editor).
    const QList<QAbstractButton*> modes = pdfModes_->buttons();
    // buttons() lists the segments in the order they were added, so the last one is "Visual".
    if (!modes.isEmpty()) setTabOrder(modes.last(), dismissAll_);
    QWidget* previous = dismissAll_;
    for (QWidget* button : rejectionButtons_) {
        setTabOrder(previous, button);
        previous = button;
    }
    for (QWidget* button : fileButtons_) {
        setTabOrder(previous, button);
        previous = button;
    }
    setTabOrder(previous, restore_);
}

// Returns true when the rows were rebuilt, which tells refresh() to set the tab order again. The
// key is the list of rejection ids in order, so an added, removed or moved rejection causes a
// rebuild, while a changed name or message under the same id does not. Leaving unchanged rows
// alone preserves keyboard focus and selected text across unrelated changes.
bool ComposerDetailsView::rebuildRejections() {
    const std::vector<KORVELRejectedAttachment>& rejections = view_.currentSession().attachmentRejections;
    std::vector<std::string> key;
    for (const KORVELRejectedAttachment& rejection : rejections) key.push_back(rejection.id.uuidString());
    // Set before the early return, so the visibility is right even when the rows are kept.
    rejections_->setVisible(!rejections.empty());
    // The flag matters on the first pass: an empty list would otherwise equal the empty remembered
    // key and count as unchanged, and the initial tab order would depend on there being rows.
    if (builtRejections_ && key == shownRejections_) return false;
    builtRejections_ = true;
    shownRejections_ = key;
    while (QLayoutItem* item = rejectionRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The stored pointers refer to buttons inside the rows just deleted, so they must be gone
    // before orderRowButtons() walks the list.
    rejectionButtons_.clear();
    const UUID sessionID = view_.session().id;
    for (const KORVELRejectedAttachment& rejection : rejections) {
        auto* row = new QWidget(rejections_);
        row->setObjectName(QStringLiteral("attachment-rejection-") + uuidText(rejection.id));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        const QString name = QString::fromStdString(rejection.displayName);
        auto* title = text(row, KORVELTextStyle::caption, StyledLabel::Tone::primary, KORVELFontWeight::bold);
        title->setText(name);
        auto* message = text(row, KORVELTextStyle::caption, StyledLabel::Tone::primary);
        message->setText(QString::fromStdString(rejection.message));
        auto* reason = text(row, KORVELTextStyle::caption2);
        reason->setFontVariant(KORVELFontVariant::monospaced);
        // The temporary std::string provides the terminated text that c_str() needs and lives
        // until the end of the statement, by which time fromUtf8() has made its own copy.
        reason->setText(QStringLiteral("Reason: ") + QString::fromUtf8(std::string(rawValue(rejection.reason)).c_str()));
        for (StyledLabel* label : {title, message, reason}) {
            label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            texts->addWidget(label);
        }
        layout->addLayout(texts, 1);
        auto* dismiss = iconButton(row, "xmark.circle", QStringLiteral("Dismiss rejection for ") + name,
                                   QStringLiteral("Dismiss attachment rejection for ") + name,
                                   QStringLiteral("dismiss-attachment-rejection-") + uuidText(rejection.id));
        // Copied because rejection refers into the Session's list, which may have changed by the
        // time the button is clicked. The lambda captures only ids by value.
        const UUID id = rejection.id;
        connect(dismiss, &QToolButton::clicked, this, [this, id, sessionID] { view_.model().dismissAttachmentRejection(id, sessionID); });
        layout->addWidget(dismiss, 0, Qt::AlignTop);
        rejectionRows_->addWidget(row);
        // Collected in display order, which orderRowButtons() takes over as the tab order.
        rejectionButtons_.push_back(dismiss);
    }
    return true;
}

// Works like rebuildRejections(), with the origin added to each key: a file that stays in the list
// but changes from "Included from Recent Turns" to "Added manually" needs a new caption, and its
// id alone would not reveal that. UUID strings have a fixed length, so the appended number cannot
// blur two keys. A changed display name or summary does not cause a rebuild.
bool ComposerDetailsView::rebuildFiles(const std::vector<SessionWorkspaceViewModel::FileToSend>& files) {
    std::vector<std::string> key;
    for (const auto& file : files) key.push_back(file.id().uuidString() + std::to_string(static_cast<int>(file.origin)));
    files_->setVisible(!files.empty());
    if (builtFiles_ && key == shownFiles_) return false;
    builtFiles_ = true;
    shownFiles_ = key;
    while (QLayoutItem* item = fileRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    fileButtons_.clear();
    for (const SessionWorkspaceViewModel::FileToSend& file : files) {
        auto* row = new RoundedPanel(quaternary(0.2), files_);
        row->setObjectName(QStringLiteral("file-to-send-") + uuidText(file.id()));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(6);
        const QString name = QString::fromStdString(file.attachment.displayName);
        layout->addWidget(icon(row, attachmentFormatSymbol(file.attachment.format)));
        auto* title = text(row, KORVELTextStyle::caption, StyledLabel::Tone::primary);
        title->setText(name);
        title->setWordWrap(false);
        layout->addWidget(title);
        auto* summary = text(row, KORVELTextStyle::caption2);
        summary->setText(QString::fromStdString(attachmentSummaryText(file.attachment)));
        summary->setWordWrap(false);
        layout->addWidget(summary);
        auto* origin = text(row, KORVELTextStyle::caption2, StyledLabel::Tone::secondary, KORVELFontWeight::bold);
        origin->setText(QString::fromLatin1(originText(file.origin)));
        origin->setWordWrap(false);
        layout->addWidget(origin);
        // Takes up the spare width, so the labels stay together on the left and the remove button
        // sits at the right edge.
        layout->addStretch(1);
        auto* remove = iconButton(row, "xmark.circle",
                                  QStringLiteral("Exclude ") + name + QStringLiteral(" from this request; its managed Session copy is retained"),
                                  QStringLiteral("Exclude attachment ") + name + QStringLiteral(" from this request"),
                                  QStringLiteral("remove-attachment-") + uuidText(file.id()));
        // Captures its own copy of the file, since the list passed in belongs to the caller and is
        // gone after the refresh. The copy carries the origin as well as the attachment, so the
        // view model receives both.
        connect(remove, &QToolButton::clicked, this, [this, file] { view_.removeOrExclude(file); });
        layout->addWidget(remove);
        row->setAccessibleName(name);
        fileRows_->addWidget(row);
        fileButtons_.push_back(remove);
    }
    return true;
}

}  // namespace korvel
