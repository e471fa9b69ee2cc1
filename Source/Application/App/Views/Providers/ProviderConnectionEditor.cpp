/*
 * Shows and edits one provider connection in a fixed-size modal dialog with three pages, while the
 * editor model holds the draft, the key, the chosen tab and the running request. User input goes
 * one way, from widget signals into the model; refresh() goes the other way and rewrites the
 * widgets from it. It runs on model changes heard by the bridge and on change notices from the
 * Private Mode preferences and the store. The constructor needs the model before the widgets, and
 * the bridge before the first refresh. Closing passes through the model too, whose close callback
 * reaches finish().
 */
#include "Views/Providers/ProviderConnectionEditor.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderConnectionStore.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Providers/ProviderCapabilitySummary.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/VerticalScrollArea.h"

namespace korvel {
namespace {

using Model = ProviderConnectionEditorModel;
using Authentication = ProviderConnection::Authentication;

const QColor warningOrange(0xE0, 0x7B, 0x00);
const QColor errorRed(0xD7, 0x26, 0x1E);

// The plain text format keeps Qt from reading markup in strings that are not fixed here, such as a
// model ID: "<b>x</b>" is shown with its brackets. Word wrap lets the long notes fit the fixed
// width of the dialog.
StyledLabel* caption(const QString& value, QWidget* parent, StyledLabel::Tone tone = StyledLabel::Tone::secondary) {
    auto* made = new StyledLabel(value, KORVELTextStyle::caption, std::nullopt, tone, parent);
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    return made;
}

// The caller's colour replaces only the WindowText role in a copy of the label's palette, so the
// other roles keep their values. The font is read from the parent's typography once, when the
// label is made.
QLabel* tinted(const QString& value, const QColor& colour, QWidget* parent) {
    auto* made = new QLabel(value, parent);
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    made->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional));
    QPalette palette = made->palette();
    palette.setColor(QPalette::WindowText, colour);
    made->setPalette(palette);
    return made;
}

// A line edit titled by its placeholder, which is also what assistive technology reads.
QLineEdit* field(const QString& title, QWidget* parent) {
    auto* made = new QLineEdit(parent);
    made->setPlaceholderText(title);
    made->setAccessibleName(title);
    return made;
}

// Sets the text unless it is already there, so the cursor of a field being typed in stays.
void showText(QLineEdit& edit, const QString& value) {
    // QLineEdit::setText moves the cursor to the end and drops the undo history. When a user types
    // "x" into the middle of "abc", the draft already holds "axbc" by the time of the refresh, the
    // texts are equal and the field is left alone.
    if (edit.text() != value) edit.setText(value);
}

// Sets up both key fields alike; only the echo mode differs. They share one object name and one
// accessible name because they stand for the same key and are never shown together. The input
// hints ask input methods not to store, predict or capitalise what is typed.
void secureKeyField(QLineEdit& edit, QLineEdit::EchoMode echo) {
    edit.setObjectName(QStringLiteral("client-api-key"));
    edit.setEchoMode(echo);
    edit.setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    edit.setAccessibleName(QStringLiteral("API key"));
}

// The position in this table is also the index in the authentication combo box: the box is filled
// in this order, a chosen index is looked up here, and refresh() searches here for the index to
// show. A new entry needs no other change to appear in the box.
const std::vector<std::pair<Authentication, const char*>> authenticationChoices = {
    {Authentication::bearer, "Bearer API key"}, {Authentication::header, "API key in a header"}, {Authentication::none, "No authentication"}};

}  // namespace

ProviderConnectionEditor::ProviderConnectionEditor(Executor& mainExecutor, ProviderConnectionStore& store, PrivateModePreferences& privateMode,
                                                   ProviderConnection initial, std::function<void()> close, QWidget* parent,
                                                   Model::ClientFactory makeClient)
    : QDialog(parent), privateMode_(privateMode), store_(store) {
    setObjectName(QStringLiteral("client-connection-editor"));
    setWindowModality(Qt::WindowModal);
    // With CustomizeWindowHint only the listed decorations are asked for, so the window gets a
    // title bar without a close button. That fits closeEvent(), which refuses to close the window
    // before finish() has run.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(720, 660);
    // The model is made before any widget because the page builders and their handlers use it. Its
    // close callback first runs finish(), which clears the key fields and hides the dialog, and
    // only then tells the owner. The owner's callback may be empty, hence the test.
    model_ = std::make_unique<Model>(
        mainExecutor, store, privateMode, std::move(initial),
        [this, close = std::move(close)] {
            finish();
            if (close) close();
        },
        std::move(makeClient));
    setWindowTitle(qt(model_->draft().name));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(12);

    title_ = new StyledLabel(QString(), KORVELTextStyle::title2, KORVELFontWeight::bold, StyledLabel::Tone::primary, this);
    title_->setObjectName(QStringLiteral("client-editor-title"));
    title_->setTextFormat(Qt::PlainText);
    column->addWidget(title_);

    privateModeNotice_ = new QWidget(this);
    privateModeNotice_->setObjectName(QStringLiteral("client-editor-private-mode"));
    auto* notice = new QHBoxLayout(privateModeNotice_);
    notice->setContentsMargins(0, 0, 0, 0);
    notice->setSpacing(5);
    auto* lock = new QLabel(privateModeNotice_);
    SymbolIcon::assign(*lock, "lock.fill", 12);
    notice->addWidget(lock);
    notice->addWidget(caption(qt(Model::privateModeNotice), privateModeNotice_));
    notice->addStretch(1);
    column->addWidget(privateModeNotice_);

    enabled_ = new QCheckBox(QStringLiteral("Enable this connection in Sessions"), this);
    enabled_->setObjectName(QStringLiteral("client-editor-enabled"));
    // The check boxes of this dialog use clicked, which only a user's action emits. refresh()
    // calls setChecked(), which does not emit it, so showing the draft never writes back into the
    // draft.
    connect(enabled_, &QCheckBox::clicked, this, [this](bool on) { model_->editDraft([on](ProviderConnection& c) { c.enabled = on; }); });
    column->addWidget(enabled_);

    auto* pageRow = new QHBoxLayout;
    pageRow->setSpacing(0);
    auto* pageLabel = caption(QStringLiteral("Page"), this);
    pageRow->addWidget(pageLabel);
    pageRow->addSpacing(8);
    // Checked as one of three, each button its own stop in the Tab order.
    const char* const pageNames[] = {"Connection", "Models", "Test"};
    const char* const pageIDs[] = {"client-editor-page-connection", "client-editor-page-models", "client-editor-page-test"};
    for (int index = 0; index < 3; ++index) {
        auto* button = new QPushButton(QString::fromLatin1(pageNames[index]), this);
        button->setObjectName(QString::fromLatin1(pageIDs[index]));
        button->setCheckable(true);
        // Push buttons in a QDialog are auto-default unless told otherwise and would take the
        // Return key while focused. Turning this off here and on the other buttons leaves Return
        // to the one default button, "Save Connection".
        button->setAutoDefault(false);
        button->setAccessibleDescription(QStringLiteral("Page"));
        // A click on a checkable button flips its check mark, so clicking the page already shown
        // would uncheck it. Setting all three marks afterwards repairs that: with page 1 shown, a
        // click on it unchecks it and the loop checks it again, even if the model reports no
        // change because the tab stayed 1.
        connect(button, &QPushButton::clicked, this, [this, index] {
            model_->setTab(index);
            for (int other = 0; other < static_cast<int>(pages_.size()); ++other) pages_[static_cast<std::size_t>(other)]->setChecked(other == index);
        });
        pages_.push_back(button);
        pageRow->addWidget(button);
    }
    pageRow->addStretch(1);
    column->addLayout(pageRow);

    auto* scroll = makeVerticalScrollArea(this, QStringLiteral("client-editor-content"));
    scroll->setFocusPolicy(Qt::NoFocus);
    // The stack and the pages are made without a parent. addWidget() gives the pages to the stack
    // and setWidget() gives the stack to the scroll area, which then own them. The order of the
    // three calls must match pageNames, because the same index picks the button and the page.
    stack_ = new QStackedWidget;
    stack_->addWidget(makeConnectionPage());
    stack_->addWidget(makeModelsPage());
    stack_->addWidget(makeTestPage());
    scroll->setWidget(stack_);
    column->addWidget(scroll, 1);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("client-operation-status"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    status_->setFont(KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::callout, std::nullopt, KORVELFontVariant::proportional));
    status_->setFocusPolicy(Qt::NoFocus);
    column->addWidget(status_);

    auto* bar = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("client-editor-cancel"));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
    bar->addWidget(cancel_);
    bar->addStretch(1);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("client-editor-progress"));
    // An equal minimum and maximum of 0 puts the bar into Qt's busy mode, which shows activity
    // without a percentage. Nothing here ever sets a value.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(60, 8);
    bar->addWidget(progress_);
    stop_ = new QPushButton(QStringLiteral("Stop Test"), this);
    stop_->setObjectName(QStringLiteral("client-stop-test"));
    stop_->setAutoDefault(false);
    connect(stop_, &QPushButton::clicked, this, [this] { model_->stopTest(); });
    bar->addWidget(stop_);
    save_ = new QPushButton(QStringLiteral("Save Connection"), this);
    save_->setObjectName(QStringLiteral("client-save-connection"));
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { model_->save(); });
    bar->addWidget(save_);
    column->addLayout(bar);

    // refresh() calls bridge_->track(), so the bridge must exist before the first refresh and
    // before the two subscriptions, whose notices also call it. The preferences and the store send
    // their own change notices apart from the model's registrar, so each is observed directly.
    bridge_ = std::make_unique<ObservationBridge>(model_->registrar());
    connect(bridge_.get(), &ObservationBridge::changed, this, [this] { refresh(); });
    privateModeSubscription_ = privateMode_.changes().observe([this] { refresh(); });
    storeSubscription_ = store_.changes().observe([this] { refresh(); });
    refresh();
}

// The bridge goes first because it was built on the model's registrar and must not outlive it. A
// notice that still arrives after the reset finds model_ null, and refresh() returns at once.
ProviderConnectionEditor::~ProviderConnectionEditor() {
    bridge_.reset();
    model_.reset();
}

// Only builds the widgets and connects them; apart from fixed texts they stay empty until the
// first refresh() fills them from the draft. The header row and the key group sit in widgets of
// their own so that refresh() can hide each as a whole when the chosen authentication does not use
// it.
QWidget* ProviderConnectionEditor::makeConnectionPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("client-editor-connection"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(12);

    name_ = field(QStringLiteral("Connection name"), page);
    name_->setObjectName(QStringLiteral("client-connection-name"));
    // textEdited comes only from the user, not from setText(), so filling the field in refresh()
    // does not count as an edit. The other text fields of the dialog rely on the same rule. The
    // text is converted and moved into the edit, which therefore holds no reference to the
    // signal's argument.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& value) {
        model_->editDraft([name = value.toStdString()](ProviderConnection& c) { c.name = name; });
    });
    column->addWidget(name_);

    baseURL_ = field(QStringLiteral("API base URL, including its path prefix"), page);
    baseURL_->setObjectName(QStringLiteral("client-base-url"));
    connect(baseURL_, &QLineEdit::textEdited, this, [this](const QString& value) {
        model_->editDraft([url = value.toStdString()](ProviderConnection& c) { c.baseURL = url; });
    });
    column->addWidget(baseURL_);
    column->addWidget(caption(QStringLiteral("Example: https://api.example.com/v1. Use the base address, without /models or /chat/completions."), page));

    auto* authenticationRow = new QHBoxLayout;
    auto* authenticationLabel = new QLabel(QStringLiteral("Authentication"), page);
    authenticationRow->addWidget(authenticationLabel);
    authentication_ = new QComboBox(page);
    authentication_->setObjectName(QStringLiteral("client-authentication"));
    authentication_->setAccessibleName(QStringLiteral("Authentication"));
    for (const auto& [value, title] : authenticationChoices) authentication_->addItem(QString::fromLatin1(title));
    authenticationLabel->setBuddy(authentication_);
    // activated, unlike currentIndexChanged, stays silent when code sets the index. The combo
    // boxes here depend on that, because refresh() sets their index each time and in part clears
    // and refills them.
    connect(authentication_, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(authenticationChoices.size())) return;
        const Authentication chosen = authenticationChoices[static_cast<std::size_t>(index)].first;
        model_->editDraft([chosen](ProviderConnection& c) { c.authentication = chosen; });
    });
    authenticationRow->addWidget(authentication_);
    authenticationRow->addStretch(1);
    column->addLayout(authenticationRow);

    headerRow_ = new QWidget(page);
    auto* headerLayout = new QHBoxLayout(headerRow_);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerName_ = field(QStringLiteral("Credential header name"), headerRow_);
    headerName_->setObjectName(QStringLiteral("client-header-name"));
    connect(headerName_, &QLineEdit::textEdited, this, [this](const QString& value) {
        model_->editDraft([header = value.toStdString()](ProviderConnection& c) { c.headerName = header; });
    });
    headerLayout->addWidget(headerName_);
    column->addWidget(headerRow_);

    column->addWidget(makeKeyGroup(page));

    automaticCapabilities_ = new QCheckBox(QStringLiteral("Automatically discover capability metadata"), page);
    automaticCapabilities_->setObjectName(QStringLiteral("client-auto-capabilities"));
    connect(automaticCapabilities_, &QCheckBox::clicked, this, [this](bool on) { model_->setAutomaticCapabilityDiscovery(on); });
    column->addWidget(automaticCapabilities_);
    column->addWidget(caption(QStringLiteral("When you test this connection or refresh models, inspect model-list metadata and up to four model-detail "
                                             "endpoints. No chat, photos or paid inference tests are sent. Providers without declarations remain "
                                             "Unknown."),
                              page));
    discoverCapabilities_ = new QPushButton(QStringLiteral("Discover Capabilities"), page);
    discoverCapabilities_->setObjectName(QStringLiteral("client-discover-capabilities"));
    discoverCapabilities_->setAutoDefault(false);
    // Both discovery buttons pass true, while "Test Connection" and "Refresh Models" pass false.
    // The pairs on the two pages start the same model calls, so a change to one belongs in the
    // other as well.
    connect(discoverCapabilities_, &QPushButton::clicked, this, [this] { model_->discover(true); });
    column->addWidget(discoverCapabilities_, 0, Qt::AlignLeft);
    connectionSummary_ = caption(QString(), page, StyledLabel::Tone::primary);
    connectionSummary_->setObjectName(QStringLiteral("client-discovery-summary"));
    connectionSummary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(connectionSummary_);
    // "&&": a single ampersand would mark a mnemonic and vanish from the text.
    testConnection_ = new QPushButton(QStringLiteral("Test Connection && Fetch Models"), page);
    testConnection_->setObjectName(QStringLiteral("client-test-connection"));
    testConnection_->setAutoDefault(false);
    connect(testConnection_, &QPushButton::clicked, this, [this] { model_->discover(false); });
    column->addWidget(testConnection_, 0, Qt::AlignLeft);
    column->addWidget(caption(QStringLiteral("This retrieves model IDs. It does not establish that any model can generate a response; use the Test "
                                             "tab for that."),
                              page));

    advancedToggle_ = new QToolButton(page);
    advancedToggle_->setObjectName(QStringLiteral("client-editor-advanced"));
    advancedToggle_->setText(QStringLiteral("Advanced"));
    advancedToggle_->setCheckable(true);
    advancedToggle_->setChecked(false);
    advancedToggle_->setAutoRaise(true);
    advancedToggle_->setFocusPolicy(Qt::StrongFocus);
    advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle_->setArrowType(Qt::RightArrow);
    column->addWidget(advancedToggle_);
    advanced_ = makeAdvanced(page);
    advanced_->setVisible(false);
    // Whether the advanced fields are open is kept only in this toggle, not in the model.
    // refresh() leaves it alone, so the fields stay open or closed while the draft changes.
    connect(advancedToggle_, &QToolButton::toggled, this, [this](bool open) {
        advancedToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        advanced_->setVisible(open);
    });
    column->addWidget(advanced_);
    column->addStretch(1);
    return page;
}

QWidget* ProviderConnectionEditor::makeKeyGroup(QWidget* parent) {
    keyGroup_ = new QWidget(parent);
    keyGroup_->setObjectName(QStringLiteral("client-api-key-group"));
    auto* column = new QVBoxLayout(keyGroup_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* row = new QHBoxLayout;
    row->setSpacing(7);
    row->addWidget(new QLabel(QStringLiteral("API key"), keyGroup_));

    secureKey_ = new QLineEdit(keyGroup_);
    secureKeyField(*secureKey_, QLineEdit::Password);
    clearKey_ = new QLineEdit(keyGroup_);
    secureKeyField(*clearKey_, QLineEdit::Normal);
    // Both fields write the same key in the model, and refreshKeyGroup() copies it back into both.
    // Typing in one is thus already present in the other when the eye button swaps them.
    for (QLineEdit* edit : {secureKey_, clearKey_}) {
        connect(edit, &QLineEdit::textEdited, this, [this](const QString& value) { model_->setKey(value.toStdString()); });
        row->addWidget(edit, 1);
    }

    savedKey_ = new QLabel(keyGroup_);
    savedKey_->setObjectName(QStringLiteral("client-editor-saved-api-key"));
    savedKey_->setTextFormat(Qt::PlainText);
    savedKey_->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::monospaced));
    savedKey_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // What assistive technology reads instead of the key.
    savedKey_->setAccessibleName(QStringLiteral("Saved API key"));
    savedKeyScroll_ = new QScrollArea(keyGroup_);
    savedKeyScroll_->setObjectName(QStringLiteral("client-editor-saved-api-key-scroll"));
    savedKeyScroll_->setFrameShape(QFrame::NoFrame);
    savedKeyScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    savedKeyScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    savedKeyScroll_->setWidgetResizable(true);
    savedKeyScroll_->setWidget(savedKey_);
    // The height is fixed to the label's hint plus that of the horizontal scroll bar, so the bar
    // has room of its own when a long key needs it. The row also keeps its height when the bar
    // comes and goes.
    savedKeyScroll_->setFixedHeight(savedKey_->sizeHint().height() + savedKeyScroll_->horizontalScrollBar()->sizeHint().height());
    row->addWidget(savedKeyScroll_, 1);

    eye_ = new QToolButton(keyGroup_);
    eye_->setObjectName(QStringLiteral("client-editor-api-key-toggle"));
    eye_->setAutoRaise(true);
    eye_->setFocusPolicy(Qt::StrongFocus);
    connect(eye_, &QToolButton::clicked, this, [this] { model_->toggleKeyVisibility(); });
    row->addWidget(eye_);
    column->addLayout(row);

    // Its text never changes; refreshKeyGroup() only shows or hides it. The note below is
    // different: its text comes from the model each time and it is hidden while empty.
    readFailure_ = tinted(qt(Model::readFailureText), warningOrange, keyGroup_);
    readFailure_->setObjectName(QStringLiteral("client-editor-key-failure"));
    column->addWidget(readFailure_);
    keyNote_ = caption(QString(), keyGroup_);
    keyNote_->setObjectName(QStringLiteral("client-editor-key-note"));
    column->addWidget(keyNote_);
    return keyGroup_;
}

// Builds the fields that makeConnectionPage() hides behind the "Advanced" toggle. They belong to
// the same draft and are refreshed while hidden, so their contents are current when they are
// opened.
QWidget* ProviderConnectionEditor::makeAdvanced(QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("client-editor-advanced-fields"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(12);
    column->addWidget(caption(QStringLiteral("Protocol: OpenAI-compatible Chat Completions · text and enabled image input · text output"), box,
                              StyledLabel::Tone::primary));

    metadataPath_ = field(QStringLiteral("Optional capability metadata path"), box);
    metadataPath_->setObjectName(QStringLiteral("client-capability-metadata-path"));
    connect(metadataPath_, &QLineEdit::textEdited, this, [this](const QString& value) { model_->setCapabilityMetadataPath(value.toStdString()); });
    column->addWidget(metadataPath_);
    column->addWidget(caption(QStringLiteral("Leave blank for generic model metadata. If your provider documents an extra endpoint, enter its path "
                                             "relative to this API base (for example pellar/capabilities for PELLAR). There is no universal "
                                             "capability endpoint; no external URLs or redirects are followed."),
                              box));

    streaming_ = new QCheckBox(QStringLiteral("Stream responses"), box);
    streaming_->setObjectName(QStringLiteral("client-streaming"));
    connect(streaming_, &QCheckBox::clicked, this, [this](bool on) { model_->editDraft([on](ProviderConnection& c) { c.streaming = on; }); });
    column->addWidget(streaming_);

    auto* limits = new QVBoxLayout;
    limits->setSpacing(8);
    auto* limitRow = new QHBoxLayout;
    limitRow->addWidget(new QLabel(QStringLiteral("Maximum output tokens"), box));
    outputLimit_ = new QLineEdit(box);
    outputLimit_->setObjectName(QStringLiteral("client-output-token-limit"));
    outputLimit_->setPlaceholderText(QStringLiteral("Provider default"));
    outputLimit_->setAccessibleName(QStringLiteral("Maximum output tokens"));
    outputLimit_->setToolTip(QStringLiteral("Leave blank to use the provider’s default."));
    outputLimit_->setFixedWidth(155);
    // The raw text goes to the model, not a parsed number, so text that is not a valid limit can
    // stay in the field while refresh() shows the error below it. refresh() reads the same text
    // back, which keeps what was typed.
    connect(outputLimit_, &QLineEdit::textEdited, this, [this](const QString& value) { model_->setOutputTokenLimitText(value.toStdString()); });
    limitRow->addWidget(outputLimit_);
    limitRow->addStretch(1);
    limits->addLayout(limitRow);
    outputLimitError_ = tinted(qt(Model::invalidLimitFieldText), errorRed, box);
    outputLimitError_->setObjectName(QStringLiteral("client-output-token-limit-error"));
    limits->addWidget(outputLimitError_);
    outputFieldRow_ = new QWidget(box);
    auto* fieldRow = new QHBoxLayout(outputFieldRow_);
    fieldRow->setContentsMargins(0, 0, 0, 0);
    auto* fieldLabel = new QLabel(QStringLiteral("Output-limit parameter"), outputFieldRow_);
    fieldRow->addWidget(fieldLabel);
    outputField_ = new QComboBox(outputFieldRow_);
    outputField_->setObjectName(QStringLiteral("client-output-token-field"));
    outputField_->setAccessibleName(QStringLiteral("Output-limit parameter"));
    // The visible label and the stored value are separate: the second entry reads "max_tokens
    // (legacy)", but its item data, "max_tokens", is what goes into the draft. refresh() finds the
    // entry by that data, so a label can be reworded freely and the data cannot.
    outputField_->addItem(QStringLiteral("max_completion_tokens"), QStringLiteral("max_completion_tokens"));
    outputField_->addItem(QStringLiteral("max_tokens (legacy)"), QStringLiteral("max_tokens"));
    fieldLabel->setBuddy(outputField_);
    connect(outputField_, &QComboBox::activated, this, [this](int index) {
        const std::string value = outputField_->itemData(index).toString().toStdString();
        // The edit captures value by reference and must therefore run before this handler returns.
        // It must not be kept for later.
        model_->editDraft([&value](ProviderConnection& c) { c.outputTokenField = value; });
    });
    fieldRow->addWidget(outputField_);
    fieldRow->addStretch(1);
    limits->addWidget(outputFieldRow_);
    column->addLayout(limits);

    auto* timeoutRow = new QHBoxLayout;
    auto* timeoutLabel = new QLabel(QStringLiteral("Request timeout in seconds"), box);
    timeoutRow->addWidget(timeoutLabel);
    timeout_ = field(QStringLiteral("10–600"), box);
    timeout_->setObjectName(QStringLiteral("client-timeout"));
    timeout_->setAccessibleName(QStringLiteral("Request timeout in seconds"));
    timeout_->setFixedWidth(130);
    timeoutLabel->setBuddy(timeout_);
    // Whole numbers in the user's locale; any other text leaves the draft as it was.
    connect(timeout_, &QLineEdit::textEdited, this, [this](const QString& value) {
        bool ok = false;
        const qlonglong seconds = QLocale().toLongLong(value.trimmed(), &ok);
        if (ok) model_->editDraft([seconds](ProviderConnection& c) { c.timeoutSeconds = seconds; });
    });
    // Leaving the field replaces its text with the number in the draft. If "6" and then "6x" is
    // typed, the first puts 6 into the draft, the second does not parse and changes nothing, and
    // the field shows 6 again at the end. refresh() cannot do this while the user types, because
    // it skips the field when it has focus.
    connect(timeout_, &QLineEdit::editingFinished, this, [this] { timeout_->setText(QLocale().toString(static_cast<qlonglong>(model_->draft().timeoutSeconds))); });
    timeoutRow->addWidget(timeout_);
    timeoutRow->addStretch(1);
    column->addLayout(timeoutRow);
    column->addWidget(caption(QStringLiteral("HTTPS is required except for a loopback server on this computer. Images are embedded in the chat request; "
                                             "no separate file upload, automatic generation retry, redirect, tool execution or remote action is "
                                             "performed."),
                              box));
    return box;
}

// Lays out the fixed parts of the page. The model rows depend on the draft, so modelRows_ starts
// as an empty container with a vertical layout, and refreshModels() fills it and later replaces
// its contents.
QWidget* ProviderConnectionEditor::makeModelsPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("client-editor-models"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(12);
    column->addWidget(caption(QStringLiteral("Select models to make them available in Sessions. A discovered model ID does not establish vision, "
                                             "tools or context-window support."),
                              page, StyledLabel::Tone::primary));
    auto* addRow = new QHBoxLayout;
    manualModel_ = field(QStringLiteral("Model ID (exact spelling)"), page);
    manualModel_->setObjectName(QStringLiteral("client-manual-model"));
    // The typed ID is kept in the model and is not part of the draft; addManualModel() takes no
    // argument and works from there. Since refreshModels() shows the model's value, a value
    // changed by the model also reaches the field.
    connect(manualModel_, &QLineEdit::textEdited, this, [this](const QString& value) { model_->manualModel.set(value.toStdString()); });
    addRow->addWidget(manualModel_, 1);
    addModel_ = new QPushButton(QStringLiteral("Add Model"), page);
    addModel_->setObjectName(QStringLiteral("client-add-model"));
    addModel_->setAutoDefault(false);
    connect(addModel_, &QPushButton::clicked, this, [this] { model_->addManualModel(); });
    addRow->addWidget(addModel_);
    column->addLayout(addRow);
    auto* discoverRow = new QHBoxLayout;
    refreshModels_ = new QPushButton(QStringLiteral("Refresh Models"), page);
    refreshModels_->setObjectName(QStringLiteral("client-refresh-models"));
    refreshModels_->setAutoDefault(false);
    connect(refreshModels_, &QPushButton::clicked, this, [this] { model_->discover(false); });
    discoverRow->addWidget(refreshModels_);
    modelsDiscover_ = new QPushButton(QStringLiteral("Discover Capabilities"), page);
    modelsDiscover_->setObjectName(QStringLiteral("client-models-discover-capabilities"));
    modelsDiscover_->setAutoDefault(false);
    connect(modelsDiscover_, &QPushButton::clicked, this, [this] { model_->discover(true); });
    discoverRow->addWidget(modelsDiscover_);
    discoverRow->addStretch(1);
    column->addLayout(discoverRow);
    modelsSummary_ = caption(QString(), page, StyledLabel::Tone::primary);
    modelsSummary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(modelsSummary_);
    modelRows_ = new QWidget(page);
    auto* rows = new QVBoxLayout(modelRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    column->addWidget(modelRows_);
    column->addWidget(caption(
        QStringLiteral("Automatic enables images only when current metadata declares support. If metadata is Unknown but the provider supports "
                       "OpenAI-compatible image input, choose Enabled and try an image in a Session. This setting is not an inference test. Images "
                       "are prepared for sending, with metadata removed and the longest edge reduced to at most 4096 pixels; managed originals "
                       "remain unchanged. Up to 8 images, 20 MiB per original and 32 MiB total are allowed per request; provider limits may be "
                       "lower. Audio, video and native PDF pages are not sent by this Client profile."),
        page));
    defaultRow_ = new QWidget(page);
    auto* defaultLayout = new QHBoxLayout(defaultRow_);
    defaultLayout->setContentsMargins(0, 0, 0, 0);
    auto* defaultLabel = new QLabel(QStringLiteral("Connection default model"), defaultRow_);
    defaultLayout->addWidget(defaultLabel);
    defaultModel_ = new QComboBox(defaultRow_);
    defaultModel_->setObjectName(QStringLiteral("client-default-model"));
    defaultModel_->setAccessibleName(QStringLiteral("Connection default model"));
    defaultLabel->setBuddy(defaultModel_);
    // The ID is taken from the item data and not from the visible text, because the first entry is
    // labelled "None" while its data is a null string.
    connect(defaultModel_, &QComboBox::activated, this,
            [this](int index) { model_->setDefaultModel(defaultModel_->itemData(index).toString().toStdString()); });
    defaultLayout->addWidget(defaultModel_);
    defaultLayout->addStretch(1);
    column->addWidget(defaultRow_);
    column->addStretch(1);
    return page;
}

// The picker writes straight to selectedTestModel, and probe() takes no argument, so the choice
// must be in the model before the button is used. The reply box and the "passed" block start
// without content; refreshTest() fills them and hides each one that has nothing to show.
QWidget* ProviderConnectionEditor::makeTestPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("client-editor-test"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(14);
    auto* pickerRow = new QHBoxLayout;
    auto* pickerLabel = new QLabel(QStringLiteral("Model"), page);
    pickerRow->addWidget(pickerLabel);
    testModel_ = new QComboBox(page);
    testModel_->setObjectName(QStringLiteral("client-test-model-picker"));
    testModel_->setAccessibleName(QStringLiteral("Model"));
    pickerLabel->setBuddy(testModel_);
    connect(testModel_, &QComboBox::activated, this,
            [this](int index) { model_->selectedTestModel.set(testModel_->itemData(index).toString().toStdString()); });
    pickerRow->addWidget(testModel_);
    pickerRow->addStretch(1);
    column->addLayout(pickerRow);
    column->addWidget(caption(QStringLiteral("This sends only the diagnostic prompt ‘Reply with the word READY.’ with an output limit of 16 "
                                             "tokens. Provider charges may apply. No Session history or attachments are sent."),
                              page, StyledLabel::Tone::primary));
    testButton_ = new QPushButton(QStringLiteral("Test Selected Model"), page);
    testButton_->setObjectName(QStringLiteral("client-test-model"));
    testButton_->setAutoDefault(false);
    connect(testButton_, &QPushButton::clicked, this, [this] { model_->probe(); });
    column->addWidget(testButton_, 0, Qt::AlignLeft);
    replyBox_ = new QFrame(page);
    replyBox_->setObjectName(QStringLiteral("client-test-reply-box"));
    // The selector names the box by its object name, so the background applies to the frame and
    // not to the label inside it. Renaming the object without changing the selector would lose the
    // style.
    replyBox_->setStyleSheet(QStringLiteral("#client-test-reply-box { background: rgba(128, 128, 128, 0.12); border-radius: 8px; }"));
    auto* replyLayout = new QVBoxLayout(replyBox_);
    replyLayout->setContentsMargins(12, 12, 12, 12);
    reply_ = new QLabel(replyBox_);
    reply_->setObjectName(QStringLiteral("client-test-reply"));
    reply_->setTextFormat(Qt::PlainText);
    reply_->setWordWrap(true);
    reply_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    replyLayout->addWidget(reply_);
    column->addWidget(replyBox_);
    passed_ = new QWidget(page);
    passed_->setObjectName(QStringLiteral("client-test-passed"));
    auto* passedLayout = new QVBoxLayout(passed_);
    passedLayout->setContentsMargins(0, 0, 0, 0);
    passedLayout->setSpacing(2);
    auto* passedRow = new QHBoxLayout;
    auto* check = new QLabel(passed_);
    SymbolIcon::assign(*check, "checkmark.circle.fill", 14, QColor(0x2E, 0x9E, 0x44));
    passedRow->addWidget(check);
    passedText_ = new QLabel(passed_);
    passedText_->setObjectName(QStringLiteral("client-test-passed-text"));
    passedText_->setTextFormat(Qt::PlainText);
    passedRow->addWidget(passedText_);
    passedRow->addStretch(1);
    passedLayout->addLayout(passedRow);
    passedDetail_ = caption(QString(), passed_);
    passedDetail_->setObjectName(QStringLiteral("client-test-passed-detail"));
    passedLayout->addWidget(passedDetail_);
    column->addWidget(passed_);
    column->addWidget(caption(QStringLiteral("Only text chat and the selected streaming mode are tested here. Image sending is configured per "
                                             "model on the Models tab and must be tested separately in a Session. Audio, video, native PDF "
                                             "input, structured output and tools are unavailable in this Client profile. Searchable document "
                                             "text can be sent as Session context."),
                              page));
    column->addStretch(1);
    return page;
}

// Works in two stages. The first rebuilds the rows if the list of models or their metadata
// changed; the second runs each time and sets the controls of the existing rows. Rebuilding on
// every refresh would delete the check box just clicked, take away keyboard focus and collapse
// every opened capability summary.
void ProviderConnectionEditor::refreshModels(bool requestsAllowed) {
    const ProviderConnection& draft = model_->draft();
    showText(*manualModel_, qt(model_->manualModel()));
    refreshModels_->setEnabled(requestsAllowed);
    modelsDiscover_->setEnabled(requestsAllowed);
    modelsSummary_->setText(qt(model_->discoverySummary()));
    modelsSummary_->setVisible(!model_->discoverySummary().empty());

    // The rows are made again only when what they show beyond their controls changed.
    std::string builtFrom = ProviderCapabilities::bindingFor(draft);
    for (const ProviderModelChoice& choice : draft.models) {
        // Adds one line per model to the text that stands for the built rows; a model "m1" without
        // capabilities adds a line break and "m1-". The enabled, favourite and image settings are
        // left out on purpose, because the second stage updates them in place. Anything else a row
        // fixes when it is built has to be added to this text.
        builtFrom += "\n" + choice.id + (choice.capabilities ? toJSON(*choice.capabilities).dump() : std::string("-"));
    }
    if (builtFrom != rowsBuiltFrom_ || rows_.size() != draft.models.size()) {
        rowsBuiltFrom_ = builtFrom;
        // Only direct children are listed, because deleting a row also deletes everything inside
        // it; a recursive list would hold pointers to widgets already freed. Plain delete takes
        // the old rows out of the layout at once, so old and new rows with the same object names
        // do not exist side by side. The pointers in rows_ are dangling until it is cleared on the
        // next line.
        for (QWidget* child : modelRows_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
        rows_.clear();
        auto* layout = static_cast<QVBoxLayout*>(modelRows_->layout());
        for (std::size_t index = 0; index < draft.models.size(); ++index) {
            const ProviderModelChoice& choice = draft.models[index];
            const QString id = qt(choice.id);
            auto* box = new QWidget(modelRows_);
            box->setObjectName(QStringLiteral("client-model-row-") + id);
            auto* column = new QVBoxLayout(box);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(4);
            ModelRow row;
            auto* top = new QHBoxLayout;
            row.enabled = new QCheckBox(box);
            row.enabled->setObjectName(QStringLiteral("client-model-") + id);
            // The id as it is: a check box label would read "&" as a mnemonic.
            row.enabled->setText(QString(id).replace(QLatin1Char('&'), QStringLiteral("&&")));
            // The handler keeps the position and not a reference, since the draft's list may be
            // reallocated. The check inside the edit covers a list that has become shorter since
            // the row was built. The references captured by the inner edit live only during this
            // call.
            connect(row.enabled, &QCheckBox::clicked, this,
                    [this, index](bool on) { model_->editDraft([&](ProviderConnection& c) { if (index < c.models.size()) c.models[index].enabled = on; }); });
            top->addWidget(row.enabled);
            top->addStretch(1);
            row.unlisted = caption(QStringLiteral("Not in latest list"), box);
            top->addWidget(row.unlisted);
            row.favourite = new QCheckBox(QStringLiteral("Favourite"), box);
            row.favourite->setObjectName(QStringLiteral("client-favourite-") + id);
            connect(row.favourite, &QCheckBox::clicked, this,
                    [this, index](bool on) { model_->editDraft([&](ProviderConnection& c) { if (index < c.models.size()) c.models[index].favourite = on; }); });
            top->addWidget(row.favourite);
            column->addLayout(top);
            auto* imageRow = new QHBoxLayout;
            auto* imageLabel = new QLabel(QStringLiteral("Image input"), box);
            imageRow->addWidget(imageLabel);
            row.image = new QComboBox(box);
            row.image->setObjectName(QStringLiteral("client-image-input-") + id);
            row.image->setAccessibleName(QStringLiteral("Image input"));
            // The item positions must equal the numeric values of ProviderImageInputMode, because
            // the handler casts the chosen index to the mode and the second stage casts the mode
            // to an index. The item data is not read for this, so reordering the entries alone
            // would store the wrong mode.
            row.image->addItem(QStringLiteral("Automatic — use provider metadata"), static_cast<int>(ProviderImageInputMode::automatic));
            row.image->addItem(QStringLiteral("Enabled — allow images for this model"), static_cast<int>(ProviderImageInputMode::enabled));
            row.image->addItem(QStringLiteral("Disabled"), static_cast<int>(ProviderImageInputMode::disabled));
            imageLabel->setBuddy(row.image);
            connect(row.image, &QComboBox::activated, this, [this, index](int chosen) {
                model_->setImageInputMode(index, static_cast<ProviderImageInputMode>(chosen));
            });
            imageRow->addWidget(row.image);
            imageRow->addStretch(1);
            column->addLayout(imageRow);
            row.status = caption(QString(), box);
            column->addWidget(row.status);
            // The summary takes its texts from the capabilities and the draft as they are now and
            // does not follow them later. This is why the binding and the capabilities are part of
            // builtFrom. The row keeps only the toggle, which the Tab order needs.
            auto* summary = new ProviderCapabilitySummary(choice.capabilities, draft, box);
            row.summary = summary->disclosure();
            column->addWidget(summary);
            layout->addWidget(box);
            rows_.push_back(row);
        }
    }
    // Here rows_ and draft.models have the same length and order: either the rows were just
    // rebuilt or the size comparison above passed. Indexing both with one counter depends on that.
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        const ProviderModelChoice& choice = draft.models[index];
        ModelRow& row = rows_[index];
        row.enabled->setChecked(choice.enabled);
        row.unlisted->setVisible(choice.listed == false);
        row.favourite->setChecked(choice.favourite);
        // A model without a stored mode is shown as Automatic; showing it does not write that mode
        // into the draft.
        row.image->setCurrentIndex(static_cast<int>(choice.imageInputMode.value_or(ProviderImageInputMode::automatic)));
        row.image->setEnabled(!model_->busy());
        row.status->setText(qt(draft.imageInputStatus(choice.id)));
    }

    defaultRow_->setVisible(!draft.models.empty());
    // The list is refilled each time because it holds only enabled models, and ticking a model
    // does not rebuild the rows. clear() also drops the selection, so the index must be set again
    // after the last item is added.
    defaultModel_->clear();
    defaultModel_->addItem(QStringLiteral("None"), QString());
    for (const ProviderModelChoice& choice : draft.models) {
        if (choice.enabled) defaultModel_->addItem(qt(choice.id), qt(choice.id));
    }
    // findData() returns -1 for an ID that is not in the list, and max() turns that into 0, the
    // "None" entry. With models a and b, b as default and b disabled, the list is None, a; the
    // search for b gives -1 and the box shows "None". The draft itself is not changed.
    defaultModel_->setCurrentIndex(std::max(0, defaultModel_->findData(qt(draft.defaultModelID.value_or("")))));

}

// Unlike the default model list, the test picker offers every model of the draft, enabled or not.
// The button needs both a free connection and a chosen model, so it stays disabled while the
// picker stands on its first entry.
void ProviderConnectionEditor::refreshTest(bool requestsAllowed) {
    const ProviderConnection& draft = model_->draft();
    testModel_->clear();
    testModel_->addItem(QStringLiteral("Choose a model"), QString());
    for (const ProviderModelChoice& choice : draft.models) testModel_->addItem(qt(choice.id), qt(choice.id));
    testModel_->setCurrentIndex(std::max(0, testModel_->findData(qt(model_->selectedTestModel()))));
    testButton_->setEnabled(requestsAllowed && !model_->selectedTestModel().empty());
    reply_->setText(qt(model_->testReply()));
    replyBox_->setVisible(!model_->testReply().empty());
    // The draft decides whether its stored test still counts. Without a result the whole block is
    // hidden and its old texts stay untouched, which is harmless because they are written again
    // before it is next shown with one.
    const std::optional<ProviderTestResult> valid = draft.validTest();
    passed_->setVisible(valid.has_value());
    if (valid) {
        passedText_->setText(QStringLiteral("Text generation passed") +
                             (valid->streaming ? QStringLiteral(" · streaming passed") : QStringLiteral(" · non-streaming JSON")));
        // unixTime() is in seconds and Qt wants milliseconds. The elapsed time in the next
        // statement keeps one decimal, so 2.34 seconds is shown as 2.3, and the date follows the
        // user's locale.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(valid->testedAt.unixTime() * 1000.0));
        passedDetail_->setText(qt(valid->modelID) + QStringLiteral(" · ") + QString::asprintf("%.1f", valid->elapsedSeconds) +
                               QStringLiteral(" seconds · ") + QLocale().toString(when, QLocale::ShortFormat));
    }
}

// Runs after each refresh because newly built model rows would otherwise come at the end of Qt's
// focus chain, in the order of their creation. It must follow refreshModels(), since it reads the
// widget pointers in rows_.
void ProviderConnectionEditor::applyTabOrder() {
    // One chain through every page; the hidden pages' controls are skipped.
    QList<QWidget*> order = {enabled_};
    for (QPushButton* button : pages_) order << button;
    order << name_ << baseURL_ << authentication_ << headerName_ << secureKey_ << clearKey_ << eye_ << automaticCapabilities_ << discoverCapabilities_
          << testConnection_ << advancedToggle_ << metadataPath_ << streaming_ << outputLimit_ << outputField_ << timeout_;
    order << manualModel_ << addModel_ << refreshModels_ << modelsDiscover_;
    // The order inside a row follows the screen, from the check box to the capability toggle. An
    // interactive widget added to a row needs a pointer in ModelRow and a place here to be reached
    // in its visual position.
    for (const ModelRow& row : rows_) order << row.enabled << row.favourite << row.image << row.summary;
    order << defaultModel_ << testModel_ << testButton_ << cancel_ << stop_ << save_;
    // setTabOrder() links one pair at a time, so the pairs must run from front to back with each
    // widget first being the second of the pair before: (0,1), (1,2), (2,3). The loop starts at 1
    // because each step looks back by one.
    for (int index = 1; index < order.size(); ++index) setTabOrder(order[index - 1], order[index]);
}

void ProviderConnectionEditor::refresh() {
    // After finish() a late notice, for example from the store, must not write the key back into
    // the fields just cleared. The test for the model covers the time when the destructor has
    // already released it.
    if (finished_ || !model_) return;
    // All reads of the model that decide what is shown belong inside this call, because the
    // bridge's changed signal is what starts the next refresh. The helpers called from here are
    // covered as well. A read moved outside it would not be among the tracked ones.
    bridge_->track([&] {
        const ProviderConnection& draft = model_->draft();
        title_->setText(qt(draft.name));
        setWindowTitle(qt(draft.name));
        privateModeNotice_->setVisible(model_->privateModeEnabled());
        enabled_->setChecked(draft.enabled);
        for (std::size_t index = 0; index < pages_.size(); ++index) pages_[index]->setChecked(static_cast<int>(index) == model_->tab());
        stack_->setCurrentIndex(model_->tab());

        showText(*name_, qt(draft.name));
        showText(*baseURL_, qt(draft.baseURL));
        // Turns the draft's authentication into a combo index through the table. The two lines
        // after the loop apply the same choice to the layout: the header name is shown only for
        // the header method, and the key group for every method except none.
        for (std::size_t index = 0; index < authenticationChoices.size(); ++index) {
            if (authenticationChoices[index].first == draft.authentication) authentication_->setCurrentIndex(static_cast<int>(index));
        }
        headerRow_->setVisible(draft.authentication == Authentication::header);
        showText(*headerName_, qt(draft.headerName));
        keyGroup_->setVisible(draft.authentication != Authentication::none);
        refreshKeyGroup();
        automaticCapabilities_->setChecked(model_->automaticCapabilityDiscovery());
        showText(*metadataPath_, qt(draft.capabilityMetadataPath.value_or("")));
        streaming_->setChecked(draft.streaming);
        showText(*outputLimit_, qt(model_->outputTokenLimitText()));
        // An invalid limit shows the error and hides the parameter choice; a valid limit hides the
        // error and shows the choice; an empty limit that leaves the provider's default in place
        // shows neither.
        const bool invalid = model_->outputTokenLimitIsInvalid();
        outputLimitError_->setVisible(invalid);
        outputFieldRow_->setVisible(!invalid && draft.hasOutputTokenLimit());
        outputField_->setCurrentIndex(std::max(0, outputField_->findData(qt(draft.outputTokenField))));
        // While the user is typing, the field may differ from the draft for good reason. If 60 is
        // selected and deleted, the empty text does not parse and the draft keeps 60; writing it
        // back would make the field impossible to clear. The editingFinished handler brings the
        // two together later.
        if (!timeout_->hasFocus()) showText(*timeout_, QLocale().toString(static_cast<qlonglong>(draft.timeoutSeconds)));

        // Requests need the model to be idle and Private Mode to be off. The value is worked out
        // once and handed to both page helpers, so all the request buttons agree within one
        // refresh.
        const bool requestsAllowed = !model_->busy() && !model_->privateModeEnabled();
        discoverCapabilities_->setEnabled(requestsAllowed);
        testConnection_->setEnabled(requestsAllowed);
        connectionSummary_->setText(qt(model_->discoverySummary()));
        connectionSummary_->setVisible(!model_->discoverySummary().empty());
        refreshModels(requestsAllowed);
        refreshTest(requestsAllowed);

        const std::string& status = model_->status();
        status_->setText(qt(status));
        status_->setVisible(!status.empty());
        // Progress bar and stop button share one condition, so the button is offered exactly while
        // the bar is shown. Saving has its own condition, which the model decides.
        const bool busy = model_->busy();
        progress_->setVisible(busy);
        stop_->setVisible(busy);
        save_->setEnabled(model_->canSave());
    });
    applyTabOrder();
}

// Applies the model's display mode to the three key widgets. The steps have an order: focus is
// read first, then visibility changes, then the texts are set, and focus is given back last.
void ProviderConnectionEditor::refreshKeyGroup() {
    const Model::KeyDisplay display = model_->keyDisplay();
    using Mode = Model::KeyDisplay::Mode;
    const QString key = qt(model_->key());
    // Move focus along with the field that replaces the focused one.
    const bool keyFocused = secureKey_->hasFocus() || clearKey_->hasFocus();
    // Hiding the focused field makes Qt move the focus elsewhere, so hasFocus() would give the
    // wrong answer after these calls.
    secureKey_->setVisible(display.mode == Mode::secureField);
    clearKey_->setVisible(display.mode == Mode::typedKeyInClear);
    savedKeyScroll_->setVisible(display.mode == Mode::revealedSavedKey);
    // Both fields receive the key whichever is visible. showText() leaves the one being typed in
    // untouched and updates the other, so a change of mode shows the same text.
    showText(*secureKey_, key);
    showText(*clearKey_, key);
    secureKey_->setPlaceholderText(qt(display.placeholder));
    // Focus is moved only if a key field had it, so a refresh for another reason does not pull the
    // user out of a different control. In the third mode neither field is visible, and focus stays
    // where Qt put it.
    if (keyFocused) {
        if (display.mode == Mode::secureField) secureKey_->setFocus();
        if (display.mode == Mode::typedKeyInClear) clearKey_->setFocus();
    }
    // The label holds the saved key only while it is revealed. In the other modes it is emptied
    // and not just hidden, because a hidden label would still keep the key in its text.
    savedKey_->setText(display.mode == Mode::revealedSavedKey ? qt(display.revealedKey) : QString());
    const QString eyeLabel = display.showsInClear ? QStringLiteral("Hide API key") : QStringLiteral("Show API key");
    SymbolIcon::assign(*eye_, display.showsInClear ? "eye.slash" : "eye");
    eye_->setToolTip(eyeLabel);
    eye_->setAccessibleName(eyeLabel);
    eye_->setEnabled(display.eyeEnabled);
    readFailure_->setVisible(display.readFailed);
    keyNote_->setText(qt(display.note));
    keyNote_->setVisible(!display.note.empty());
}

// QDialog calls this for the Escape key. The base version is left out on purpose, since it would
// hide the dialog without the model knowing. The request goes the same way as the Cancel button,
// and the dialog goes away only when the model runs its close callback.
void ProviderConnectionEditor::reject() {
    if (!finished_ && model_) model_->cancel();
}

void ProviderConnectionEditor::closeEvent(QCloseEvent* event) {
    // Only the buttons close the sheet.
    if (!finished_) {
        // A close request from the window system is dropped here and, unlike Escape, does not
        // cancel anything. Once finished_ is set, the base class may handle it as usual.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ProviderConnectionEditor::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Tells the model whether this window is the active one. Qt can deliver change events while
    // the constructor or destructor is running, when model_ is still or again null, so the pointer
    // is tested first; after finish() the model no longer needs to know.
    if (event->type() == QEvent::ActivationChange && model_ && !finished_) model_->setAppearsActive(isActiveWindow());
}

// Reached through the model's close callback, so the model is still in use by its caller and must
// not be destroyed here; the destructor does that. A second call returns at the first line, and
// disappear() is therefore not repeated.
void ProviderConnectionEditor::finish() {
    if (finished_) return;
    model_->disappear();
    // Set before the fields are cleared and the dialog is hidden, so that no refresh can fill them
    // again and closeEvent() lets a later close through. clear() does not emit textEdited, which
    // means that emptying the fields does not call setKey() with an empty key.
    finished_ = true;
    for (QLineEdit* edit : {secureKey_, clearKey_}) edit->clear();
    savedKey_->clear();
    hide();
}

}  // namespace korvel
