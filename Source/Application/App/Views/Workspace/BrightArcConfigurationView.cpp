/*
 * Shows the options controller as a window-modal Qt dialog and holds no option values of its own.
 * User input goes from a widget's signal to a controller setter; the controller then notifies, and
 * refresh copies its whole state back into the widgets. isRefreshing_ breaks the loop for signals
 * that also fire on changes made by code. Escape, the window's close button and Cancel only report
 * a cancel, and Save only hands the request on; the dialog goes when its presenter calls dismiss
 * or destroys it.
 */
#include "Views/Workspace/BrightArcConfigurationView.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/VerticalScrollArea.h"

namespace korvel {

namespace {

// The plain format is set because a QLabel otherwise guesses from the content and could render
// text that looks like markup.
QLabel* plainLabel(const QString& text, QWidget* parent, bool wraps = false) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(wraps);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Secondary text: the palette's placeholder tone, which keeps its contrast on either scheme.
void makeSecondary(QLabel& label) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label.setPalette(palette);
}

// Lightness runs from 0 to 255, so a window colour below 128 counts as a dark scheme and gets the
// brighter orange; a light one gets the darker shade, which stands out better on it.
QColor warningColour(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xB0, 0x4F, 0x00);
}

// The text of a plain-text editor with every line break a "\n" and nothing else changed.
std::string editorText(const QPlainTextEdit& editor) {
    // toRawText keeps no-break spaces, which toPlainText would turn into ordinary ones. The draft
    // would then differ from what was typed, inside JSON strings too. In exchange the separators
    // Qt uses for line breaks have to be replaced by hand.
    QString text = editor.document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text.toStdString();
}

constexpr std::string_view headerText =
    "These options apply to this Session’s next requests. Your current prompt is appended after any advanced "
    "conversation history.";
constexpr std::string_view reasoningCaption =
    "Thinking uses the same output budget as the answer. Showing or exporting reasoning is controlled separately by "
    "your reasoning presentation settings.";
constexpr std::string_view stopHelp =
    "Up to four nonempty strings. Use JSON escaping for line breaks, for example [\"\\n\\n\"]. Stop strings are "
    "omitted from the answer.";
constexpr std::string_view generationCaption =
    "Temperature 0 selects greedy decoding. Top-k 0 and min-p 0 disable those filters. A repeated seed is not a "
    "guarantee across hardware or runtime versions.";
constexpr std::string_view advancedLine =
    "Edit the complete request configuration below. Basic controls update the same JSON and preserve your advanced "
    "fields.";
// Each entry becomes a label of its own below the raw editor, in this order.
constexpr std::array<std::string_view, 3> advancedCaptions{
    "Tools: tools contains name, description, parametersJSON and strict. JSON output: responseFormat uses kind "
    "json_object or json_schema, with schemaJSON for a schema. Messages are prior system/user/assistant/tool history; "
    "the current composer prompt and attachments are appended as the final user message.",
    "Tool calls are returned as structured results. Tessary does not execute tools: run the requested action yourself "
    "and supply its result through a tool history message with the matching toolCallID.",
    "Use strict: true for token-constrained tool calls, or strict: false for native Qwen tool formatting. Completed "
    "arguments are checked against the supported schema. An active tool and a separate answer schema cannot control "
    "the same response.",
};

}  // namespace

BrightArcConfigurationView::BrightArcConfigurationView(const std::string& configurationJSON,
                                                       BrightArcConfigurationController::Actions actions,
                                                       Executor& mainExecutor, Executor& validationExecutor, QWidget* parent)
    : QDialog(parent),
      controller_(std::make_unique<BrightArcConfigurationController>(configurationJSON, std::move(actions), mainExecutor,
                                                                     validationExecutor)) {
    // The widgets must exist before the listener is set, since refresh writes to them without
    // testing for null. The controller announced nothing while it was constructed, so the first
    // state, normally a running check, is fetched by the explicit refresh.
    build();
    controller_->setOnChange([this] { refresh(); });
    refresh();
}

// Takes both executors from the workspace by reference, so the workspace's executors have to
// outlive the dialog's checks.
BrightArcConfigurationView::BrightArcConfigurationView(const std::string& configurationJSON,
                                                       BrightArcConfigurationController::Actions actions,
                                                       WorkspaceModel& workspace, QWidget* parent)
    : BrightArcConfigurationView(configurationJSON, std::move(actions), workspace.mainExecutor(),
                                 workspace.backgroundExecutor(), parent) {}

BrightArcConfigurationView::~BrightArcConfigurationView() {
    // The listener goes first, so that nothing can call refresh on a dialog that is being taken
    // apart; dismiss then stops the running check.
    controller_->setOnChange(nullptr);
    controller_->dismiss();
}

QSize BrightArcConfigurationView::sizeHint() const { return {820, 820}; }

// The presenter's way to close the dialog; a second call does nothing. The flag is set before
// done(), so a close event arriving from then on goes to QDialog and is not reported as another
// cancel. done() does not pass through reject(), so no cancel is reported here either.
void BrightArcConfigurationView::dismiss() {
    if (isDismissed_) return;
    isDismissed_ = true;
    controller_->dismiss();
    done(QDialog::Rejected);
}

// QDialog calls this for Escape. The base version is left out on purpose of the same rule as for
// closing: the dialog stays open until dismiss().
void BrightArcConfigurationView::reject() { controller_->cancel(); }

void BrightArcConfigurationView::closeEvent(QCloseEvent* event) {
    if (isDismissed_) {
        QDialog::closeEvent(event);
        return;
    }
    // Closing the window is a cancel; the presenter decides whether the sheet goes.
    event->ignore();
    // Comes last, because the handler may take the sheet away during the call and nothing of the
    // dialog is used afterwards.
    controller_->cancel();
}

// Runs once, from the constructor. Every widget gets a parent, so Qt deletes them with the dialog
// and the member pointers own nothing. The signals of the fixed controls are connected at the end,
// after the widgets have been filled, so that setting them up does not reach the controller.
void BrightArcConfigurationView::build() {
    setWindowTitle(QStringLiteral("Qwen Bright-Arc options"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(720, 680);
    resize(820, 820);
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(parentWidget());
    // Set on the dialog, so children without a font of their own inherit it; the title, the
    // captions and the two JSON inputs set theirs explicitly.
    setFont(typography.font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::proportional));
    const QFont captionFont = typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional);
    const QFont monospaced = typography.nativeFont(KORVELTextStyle::body, KORVELFontVariant::monospaced);
    auto caption = [&](std::string_view text, QWidget* parent) {
        QLabel* label = plainLabel(qt(text), parent, true);
        label->setFont(captionFont);
        makeSecondary(*label);
        return label;
    };

    auto* root = new QVBoxLayout(this);
    // No margin at the root, so the dividers run from edge to edge; header, form and footer each
    // bring their own 20 pixels at the sides.
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(20, 18, 20, 14);
    headerLayout->setSpacing(6);
    QLabel* title = plainLabel(QStringLiteral("Qwen Bright-Arc options"), header);
    title->setFont(typography.font(KORVELTextStyle::title2, KORVELFontWeight::semibold, KORVELFontVariant::proportional));
    title->setObjectName(QStringLiteral("flash-options-title"));
    headerLayout->addWidget(title);
    QLabel* subtitle = plainLabel(qt(headerText), header, true);
    subtitle->setObjectName(QStringLiteral("flash-options-summary"));
    makeSecondary(*subtitle);
    headerLayout->addWidget(subtitle);
    root->addWidget(header);
    root->addWidget(divider(this));

    // Only the form scrolls. The header above and the buttons below belong to the root layout and
    // stay in view.
    auto* scroll = makeVerticalScrollArea(this);
    auto* form = new QWidget(scroll);
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(20, 16, 20, 16);
    formLayout->setSpacing(14);

    // Reasoning.
    auto* reasoning = new QGroupBox(QStringLiteral("Reasoning"), form);
    auto* reasoningLayout = new QVBoxLayout(reasoning);
    enableThinking_ = new QCheckBox(QStringLiteral("Enable thinking"), reasoning);
    enableThinking_->setObjectName(enableThinkingIdentifier);
    reasoningLayout->addWidget(enableThinking_);
    preserveThinking_ = new QCheckBox(QStringLiteral("Preserve thinking in conversation history"), reasoning);
    preserveThinking_->setObjectName(QStringLiteral("flash-preserve-thinking"));
    reasoningLayout->addWidget(preserveThinking_);
    auto* effortRow = new QHBoxLayout();
    QLabel* effortLabel = plainLabel(QStringLiteral("Reasoning effort"), reasoning);
    reasoningEffort_ = new QComboBox(reasoning);
    reasoningEffort_->setObjectName(QStringLiteral("flash-reasoning-effort"));
    // The stored text travels as item data, which refresh searches, while the item's position
    // equals its index in brightArcReasoningEfforts, which the activated handler relies on.
    // Sorting the box or adding an item in front would break the second link.
    for (const auto& [value, effortTitle] : brightArcReasoningEfforts) reasoningEffort_->addItem(qt(effortTitle), qt(value));
    effortLabel->setBuddy(reasoningEffort_);
    effortRow->addWidget(effortLabel);
    effortRow->addWidget(reasoningEffort_);
    effortRow->addStretch(1);
    reasoningLayout->addLayout(effortRow);
    reasoningLayout->addWidget(caption(reasoningCaption, reasoning));
    formLayout->addWidget(reasoning);

    // Generation: three rows of labelled fields, then the stop strings.
    auto* generation = new QGroupBox(QStringLiteral("Generation"), form);
    auto* generationLayout = new QVBoxLayout(generation);
    auto* fields = new QGridLayout();
    fields->setHorizontalSpacing(10);
    fields->setVerticalSpacing(8);
    // Both tables run parallel to brightArcNumericFields: index 4, the seed, lands in row 1,
    // column 1. They must be extended along with the fields, because missing entries are zero and
    // a ninth field would land in row 0, column 0, on top of the temperature.
    constexpr std::array<int, brightArcNumericFields.size()> rowOf{0, 0, 0, 1, 1, 2, 2, 2};
    constexpr std::array<int, brightArcNumericFields.size()> columnOf{0, 1, 2, 0, 1, 0, 1, 2};
    for (std::size_t index = 0; index < brightArcNumericFields.size(); ++index) {
        const BrightArcNumericField& field = brightArcNumericFields[index];
        auto* cell = new QVBoxLayout();
        cell->setSpacing(3);
        QLabel* label = plainLabel(qt(field.label), generation);
        auto* edit = new QLineEdit(generation);
        edit->setObjectName(QStringLiteral("flash-") + qt(field.key));
        edit->setAccessibleName(qt(field.label));
        label->setBuddy(edit);
        cell->addWidget(label);
        cell->addWidget(edit);
        fields->addLayout(cell, rowOf[index], columnOf[index]);
        numericEdits_[index] = edit;
        // textEdited fires for user input but not for setText, so refresh cannot trigger it and no
        // guard is needed. The index is captured by value, as the loop variable is gone when the
        // signal arrives.
        connect(edit, &QLineEdit::textEdited, this,
                [this, index](const QString& text) { controller_->setNumericText(brightArcNumericFields[index], text.toStdString()); });
    }
    for (int column = 0; column < 3; ++column) fields->setColumnStretch(column, 1);
    generationLayout->addLayout(fields);
    QLabel* stopLabel = plainLabel(QStringLiteral("Stop strings (JSON array)"), generation);
    stopEdit_ = new QLineEdit(generation);
    stopEdit_->setObjectName(QStringLiteral("flash-stop"));
    stopEdit_->setAccessibleName(QStringLiteral("Stop strings (JSON array)"));
    stopEdit_->setFont(monospaced);
    stopLabel->setBuddy(stopEdit_);
    generationLayout->addWidget(stopLabel);
    generationLayout->addWidget(stopEdit_);
    generationLayout->addWidget(caption(stopHelp, generation));
    generationLayout->addWidget(caption(generationCaption, generation));
    formLayout->addWidget(generation);

    // Tools, structured output and history: the raw document behind a disclosure.
    auto* advanced = new QGroupBox(form);
    auto* advancedLayout = new QVBoxLayout(advanced);
    advancedDisclosure_ = new QToolButton(advanced);
    advancedDisclosure_->setObjectName(QStringLiteral("flash-advanced"));
    advancedDisclosure_->setText(QStringLiteral("Tools, structured output and conversation history"));
    advancedDisclosure_->setCheckable(true);
    advancedDisclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedDisclosure_->setAutoRaise(true);
    // A tool button takes focus by Tab alone by default; this adds focus by click.
    advancedDisclosure_->setFocusPolicy(Qt::StrongFocus);
    advancedLayout->addWidget(advancedDisclosure_);
    advancedContent_ = new QWidget(advanced);
    auto* contentLayout = new QVBoxLayout(advancedContent_);
    contentLayout->setContentsMargins(0, 4, 0, 0);
    contentLayout->addWidget(plainLabel(qt(advancedLine), advancedContent_, true));
    configurationEditor_ = new QPlainTextEdit(advancedContent_);
    configurationEditor_->setObjectName(configurationIdentifier);
    configurationEditor_->setAccessibleName(QStringLiteral("Request configuration JSON"));
    configurationEditor_->setFont(monospaced);
    configurationEditor_->setMinimumHeight(260);
    // Tab moves on to the next control instead of inserting a tab, so keyboard users can leave the
    // editor.
    configurationEditor_->setTabChangesFocus(true);
    configurationEditor_->setLineWrapMode(QPlainTextEdit::NoWrap);
    contentLayout->addWidget(configurationEditor_);
    for (const std::string_view text : advancedCaptions) contentLayout->addWidget(caption(text, advancedContent_));
    auto* advancedButtons = new QHBoxLayout();
    auto* formatButton = new QPushButton(QStringLiteral("Format JSON"), advancedContent_);
    auto* objectButton = new QPushButton(QStringLiteral("JSON object output"), advancedContent_);
    auto* plainButton = new QPushButton(QStringLiteral("Plain text output"), advancedContent_);
    for (QPushButton* button : {formatButton, objectButton, plainButton}) {
        // Push buttons in a dialog are auto-default, so one with the focus would take over Enter
        // from Save. Switching this off here and in the footer leaves Save as the default button.
        button->setAutoDefault(false);
        advancedButtons->addWidget(button);
    }
    advancedButtons->addStretch(1);
    contentLayout->addLayout(advancedButtons);
    advancedLayout->addWidget(advancedContent_);
    formLayout->addWidget(advanced);

    // The state of the check.
    checkingRow_ = new QWidget(form);
    auto* checkingLayout = new QHBoxLayout(checkingRow_);
    checkingLayout->setContentsMargins(4, 0, 4, 0);
    checkingIndicator_ = new QProgressBar(checkingRow_);
    // An empty range makes the bar a busy indicator, as the check reports no progress.
    checkingIndicator_->setRange(0, 0);
    checkingIndicator_->setTextVisible(false);
    checkingIndicator_->setFixedSize(80, 8);
    checkingIndicator_->setAccessibleName(QStringLiteral("Checking options…"));
    statusLabel_ = plainLabel(QStringLiteral("Checking options…"), checkingRow_);
    statusLabel_->setObjectName(QStringLiteral("flash-checking"));
    checkingLayout->addWidget(checkingIndicator_);
    checkingLayout->addWidget(statusLabel_);
    checkingLayout->addStretch(1);
    formLayout->addWidget(checkingRow_);
    failureRow_ = new QGroupBox(form);
    auto* failureLayout = new QHBoxLayout(failureRow_);
    auto* warningIcon = new QLabel(failureRow_);
    // Icon and message use this one colour, picked to suit the dialog's window background.
    const QColor warning = warningColour(palette());
    SymbolIcon::assign(*warningIcon, "exclamationmark.triangle", 16, warning);
    warningIcon->setAlignment(Qt::AlignTop);
    failureLabel_ = plainLabel(QString(), failureRow_, true);
    failureLabel_->setObjectName(QStringLiteral("flash-validation-failure"));
    QPalette failurePalette = failureLabel_->palette();
    failurePalette.setColor(QPalette::WindowText, warning);
    failureLabel_->setPalette(failurePalette);
    failureLayout->addWidget(warningIcon);
    failureLayout->addWidget(failureLabel_, 1);
    formLayout->addWidget(failureRow_);
    formLayout->addStretch(1);
    scroll->setWidget(form);
    // The stretch gives all spare height to the form, so header and footer keep their size when
    // the dialog grows.
    root->addWidget(scroll, 1);
    root->addWidget(divider(this));

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(20, 12, 20, 14);
    restoreButton_ = new QPushButton(QStringLiteral("Restore default options"), this);
    restoreButton_->setObjectName(QStringLiteral("flash-restore-defaults"));
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton_->setObjectName(QStringLiteral("flash-cancel"));
    saveButton_ = new QPushButton(QStringLiteral("Save options"), this);
    saveButton_->setObjectName(saveIdentifier);
    restoreButton_->setAutoDefault(false);
    cancelButton_->setAutoDefault(false);
    saveButton_->setDefault(true);
    footer->addWidget(restoreButton_);
    footer->addStretch(1);
    footer->addWidget(cancelButton_);
    footer->addWidget(saveButton_);
    root->addLayout(footer);

    // toggled also fires when refresh calls setChecked, hence the guard. For the document {}
    // preserveThinking() is true while the new box is unchecked; without the guard, merely showing
    // that default would write the key into the draft.
    connect(enableThinking_, &QCheckBox::toggled, this, [this](bool on) {
        if (!isRefreshing_) controller_->setEnableThinking(on);
    });
    connect(preserveThinking_, &QCheckBox::toggled, this, [this](bool on) {
        if (!isRefreshing_) controller_->setPreserveThinking(on);
    });
    // activated fires only when the user picks an item, so it needs no guard, and the index is
    // that of a real entry.
    connect(reasoningEffort_, &QComboBox::activated, this, [this](int index) {
        controller_->setReasoningEffort(std::string(brightArcReasoningEfforts.at(static_cast<std::size_t>(index)).first));
    });
    connect(stopEdit_, &QLineEdit::textEdited, this, [this](const QString& text) { controller_->setStopText(text.toStdString()); });
    // textChanged also fires for setPlainText. Unguarded, a change made in a numeric field would
    // come back as a raw edit, and editRawText would forget the text being typed there.
    connect(configurationEditor_, &QPlainTextEdit::textChanged, this, [this] {
        if (!isRefreshing_) controller_->editRawText(editorText(*configurationEditor_));
    });
    connect(advancedDisclosure_, &QToolButton::toggled, this, [this](bool on) {
        if (!isRefreshing_) controller_->setShowsAdvanced(on);
    });
    // clicked comes from the user and not from refresh, which leaves these handlers without a
    // guard as well.
    connect(formatButton, &QPushButton::clicked, this, [this] { controller_->formatJSON(); });
    connect(objectButton, &QPushButton::clicked, this, [this] { controller_->useJSONObjectOutput(); });
    connect(plainButton, &QPushButton::clicked, this, [this] { controller_->usePlainTextOutput(); });
    connect(restoreButton_, &QPushButton::clicked, this, [this] { controller_->restoreDefaultOptions(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { controller_->cancel(); });
    // Does not close the dialog: the presenter receives the request through onSave and decides
    // about dismissal.
    connect(saveButton_, &QPushButton::clicked, this, [this] { controller_->save(); });
}

// Runs after every controller notification and rewrites all controls, whichever one changed, since
// an edit in one place can alter others: turning thinking off also disables the effort box, and a
// raw edit can change any field. The slots run directly inside the setters below, so the flag has
// to span the whole body.
void BrightArcConfigurationView::refresh() {
    isRefreshing_ = true;
    const BrightArcConfigurationController& state = *controller_;
    enableThinking_->setChecked(state.enableThinking());
    preserveThinking_->setChecked(state.preserveThinking());
    reasoningEffort_->setEnabled(state.isReasoningEffortEnabled());
    // findData gives -1 for a stored effort that is not among the choices, which leaves the box
    // without a selection; the document keeps its text.
    reasoningEffort_->setCurrentIndex(reasoningEffort_->findData(qt(state.reasoningEffort())));
    for (std::size_t index = 0; index < brightArcNumericFields.size(); ++index) {
        const QString text = qt(state.numericText(brightArcNumericFields[index]));
        // Only a real difference is written, so the caret of the field being typed in stays put.
        if (numericEdits_[index]->text() != text) numericEdits_[index]->setText(text);
    }
    const QString stop = qt(state.stopText());
    // Compared first for the same reason as the numeric fields: setText would move the caret to
    // the end.
    if (stopEdit_->text() != stop) stopEdit_->setText(stop);
    // setPlainText resets the caret and the undo history. While the user types here the draft
    // already equals the editor's text, so it is skipped; it runs when another control or button
    // has changed the draft.
    if (editorText(*configurationEditor_) != state.draftJSON()) configurationEditor_->setPlainText(qt(state.draftJSON()));
    advancedDisclosure_->setChecked(state.showsAdvanced());
    advancedDisclosure_->setArrowType(state.showsAdvanced() ? Qt::DownArrow : Qt::RightArrow);
    // The editor inside is kept up to date while hidden, so opening the section shows the current
    // draft at once.
    advancedContent_->setVisible(state.showsAdvanced());
    const BrightArcConfigurationController::Status status = state.status();
    checkingRow_->setVisible(status == BrightArcConfigurationController::Status::checking);
    failureRow_->setVisible(status == BrightArcConfigurationController::Status::refused);
    // Empty unless the draft is refused, so an old message does not linger in the hidden row.
    failureLabel_->setText(qt(state.currentFailure().value_or(std::string())));
    // An edit that changes the draft disables Save at once, and it comes back only when the check
    // has accepted exactly that text.
    saveButton_->setEnabled(state.isValid());
    isRefreshing_ = false;
}

}  // namespace korvel
