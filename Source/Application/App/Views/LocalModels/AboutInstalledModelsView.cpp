/*
 * Lists the installed models with their publisher, revision, size, licence and links, under a
 * fixed notice about third-party models. The header and notice are built once; what lies below
 * them is replaced as a whole. Each library change calls `refresh()`, which gathers a snapshot,
 * compares it with the last one and rebuilds only on a difference. `buildContent()` then picks one
 * of three forms: catalogue unavailable, nothing installed, or a scrolling list with one
 * `buildRow()` per record.
 */
#include "Views/LocalModels/AboutInstalledModelsView.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "KORVELCore/Catalogue/TermsLinkURL.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Legal/KORVELLegalWindowHeader.h"
#include "Views/Shell/ContentUnavailableView.h"
#include "Views/Shell/HorizontalRule.h"
#include "Views/Shell/LinkButton.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/VerticalScrollArea.h"

namespace korvel {

namespace {

// Ids are matched whole and case-sensitively. The array's size is written out, so a new entry
// needs the count raised with it; a count too high would add an empty id to the list.
constexpr std::array<std::string_view, 3> llamaModelIDs{"CM-L32-1B-4B", "CM-L32-3B-4B", "CM-L33-70B-4B"};

QString qt(const std::string& text) { return QString::fromStdString(text); }

StyledLabel* text(const QString& value, KORVELTextStyle style, QWidget* parent, StyledLabel::Tone tone = StyledLabel::Tone::primary,
                  std::optional<KORVELFontWeight> weight = std::nullopt) {
    auto* label = new StyledLabel(value, style, weight, tone, parent);
    label->setWordWrap(true);
    return label;
}

// Monospaced lines keep their own font, so they do not follow the root's text style.
QLabel* monospaced(const QString& value, KORVELTextStyle style, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Without this, `QLabel` guesses the format, and a value that looks like markup would be
    // rendered instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setText(value);
    label->setWordWrap(true);
    label->setFont(KORVELThemedRoot::typographyFor(parent).font(style, std::nullopt, KORVELFontVariant::monospaced));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// A green that keeps its contrast on the scheme's canvas.
QColor defaultGreen(const QPalette& palette) {
    // Lightness runs from 0 to 255. A canvas at 30 counts as dark and gets the brighter green; one
    // at 240 gets the deeper green.
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(0x32, 0xD7, 0x4B) : QColor(0x1E, 0x7A, 0x34);
}

// A symbol and a caption side by side.
QWidget* symbolLabel(std::string_view symbol, const QString& title, QWidget* parent, std::optional<QColor> colour) {
    auto* widget = new QWidget(parent);
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* icon = new QLabel(widget);
    SymbolIcon::assign(*icon, symbol, 13, colour.value_or(QColor()));
    row->addWidget(icon);
    auto* label = new StyledLabel(title, KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, widget);
    // Only the caption's own palette is changed. With no colour given, the icon receives an
    // invalid `QColor` and the caption keeps the colour it had.
    if (colour) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, *colour);
        label->setPalette(palette);
    }
    row->addWidget(label);
    widget->setAccessibleName(title);
    return widget;
}

// A title on the left and its value on the right, both captions.
QWidget* labelledValue(const QString& title, const QString& value, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new StyledLabel(title, KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, widget));
    row->addStretch(1);
    auto* shown = new StyledLabel(value, KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, widget);
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(shown);
    // Title and value are separate labels, so the container carries both as one phrase for
    // assistive technology.
    widget->setAccessibleName(title + QStringLiteral(": ") + value);
    return widget;
}

// The application's default locale goes along as a name such as "en_GB", so the figure can be
// written in the user's manner.
QString byteText(std::uint64_t bytes) {
    return qt(LocalModelsFormatting::binaryByteCount(bytes, QLocale().name().toStdString()));
}

// The notice's ground: the theme's accent at 8 % over the canvas.
class TintedPanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QColor tint = KORVELThemedRoot::themeFor(this).accent;
        tint.setAlphaF(0.08);
        QPainter(this).fillRect(rect(), tint);
    }
};

// Strict parsing turns a malformed address into an invalid URL, where the default tolerant mode
// would try to repair it.
void openLink(const std::string& address) { QDesktopServices::openUrl(QUrl(qt(address), QUrl::StrictMode)); }

}  // namespace

bool AboutInstalledModelsView::isBuiltWithLlama(const std::string& modelID) {
    return std::find(llamaModelIDs.begin(), llamaModelIDs.end(), modelID) != llamaModelIDs.end();
}

AboutInstalledModelsView::AboutInstalledModelsView(LocalModelLibrary& library, std::function<void()> close, QWidget* parent)
    : QWidget(parent), library_(library), close_(std::move(close)) {
    setObjectName(QStringLiteral("about-installed-models-view"));
    setMinimumSize(minimumWidth, minimumHeight);
    KORVELThemedRoot::setCoversBackdrop(*this, true);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // The callback is kept in `close_` and reached through `this`; an empty one makes "Done" do
    // nothing.
    done_ = addLegalWindowHeader(*layout_, QStringLiteral("About Installed Models"), [this] {
        if (close_) close_();
    });
    // Replaces the object name the shared header gave the button, so a search for
    // "legal-window-done" finds nothing in this window.
    done_->setObjectName(QStringLiteral("close-about-installed-models"));
    done_->setToolTip(QStringLiteral("Close About Installed Models"));
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape works while the focus is on this view or inside it, and does not react elsewhere in
    // the window.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    // Routed through `click()`, so Escape takes the same path as the button and has no effect
    // while the button is disabled.
    connect(escape, &QShortcut::activated, done_, &QPushButton::click);
    notice_ = buildNotice();
    layout_->addWidget(notice_);
    // The observer calls `refresh()`, which adds to `layout_`, so the header and notice go in
    // first. The subscription is kept as a member, alongside the `this` its callback uses.
    subscription_ = library_.changes().observe([this] { refresh(); });
    // Draws the first content without waiting for the library to change.
    refresh();
}

AboutInstalledModelsView::~AboutInstalledModelsView() = default;

void AboutInstalledModelsView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), KORVELThemedRoot::themeFor(this).canvas); }

QWidget* AboutInstalledModelsView::buildNotice() {
    auto* panel = new TintedPanel(this);
    panel->setObjectName(QStringLiteral("about-installed-models-notice"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);

    auto* heading = new QWidget(panel);
    auto* headingRow = new QHBoxLayout(heading);
    headingRow->setContentsMargins(0, 0, 0, 0);
    headingRow->setSpacing(6);
    auto* icon = new QLabel(heading);
    SymbolIcon::assign(*icon, "person.2.badge.gearshape", 16);
    headingRow->addWidget(icon);
    const QString title = QStringLiteral("Third-party models");
    headingRow->addWidget(new StyledLabel(title, KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, heading));
    headingRow->addStretch(1);
    column->addWidget(heading);

    struct Paragraph {
        const char* text;
        StyledLabel::Tone tone;
    };
    const std::array<Paragraph, 5> paragraphs{{
        {"Tessary provides a local workspace and integration for models published by third parties. Model weights are downloaded "
         "separately from the identified repository and are not bundled with the application.",
         StyledLabel::Tone::primary},
        {"Each model is subject to its own licence, applicable usage terms and notices. Comply with the terms that apply to your use, "
         "generated output and any redistribution. Your acknowledgement does not change those terms.",
         StyledLabel::Tone::primary},
        {"Outputs may be inaccurate, incomplete, biased, offensive, unsafe, unlawful, infringing, or otherwise unsuitable. Review "
         "output before relying on, publishing, sharing, executing, or otherwise using it.",
         StyledLabel::Tone::primary},
        {"Catalogue inclusion does not imply publisher endorsement of KORVEL. Compatibility checks concern technical operation in "
         "tested configurations; they do not establish that a model or its output is suitable for your intended use.",
         StyledLabel::Tone::secondary},
        {"These notices do not limit rights or obligations that cannot lawfully be excluded.", StyledLabel::Tone::secondary},
    }};
    // Starts with the title and gathers each paragraph as its label is made, so the spoken text
    // keeps the same wording and order as the visible text.
    QStringList spoken{title};
    for (const Paragraph& paragraph : paragraphs) {
        const QString line = QString::fromUtf8(paragraph.text);
        column->addWidget(text(line, KORVELTextStyle::callout, panel, paragraph.tone));
        spoken << line;
    }
    // Read as one element.
    panel->setAccessibleName(spoken.join(QLatin1Char('\n')));
    return panel;
}

// Runs once from the constructor and again on every library change. Everything the content depends
// on is collected into `shown` first, so one comparison decides whether there is anything to
// redraw.
void AboutInstalledModelsView::refresh() {
    Shown shown;
    shown.hasCatalogue = library_.catalogue().has_value();
    if (!shown.hasCatalogue) {
        const std::optional<std::string>& message = library_.errorMessage();
        // An empty message is treated like none, which lets `buildContent()` fall back to its own
        // sentence instead of showing a blank explanation.
        if (message && !message->empty()) shown.errorMessage = message;
    } else {
        shown.records = InstalledModelDisclosure::records(library_);
    }
    // A change that does not alter this snapshot stops here, leaving the existing widgets, with
    // their scroll position and focus, untouched.
    if (shown_ == shown) return;
    shown_ = shown;

    QString focused;
    if (content_ != nullptr) {
        // The focused widget is about to be discarded, so its object name is remembered instead of
        // its pointer. Focus outside the content, such as on "Done", is left alone.
        if (QWidget* focus = focusWidget(); focus != nullptr && content_->isAncestorOf(focus)) focused = focus->objectName();
        layout_->removeWidget(content_);
        content_->hide();
        // Out of the tree at once, so nothing finds the old rows; deleted once whatever runs now is over.
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = buildContent(shown);
    // Adding at the end keeps the content below the header and notice, and the stretch gives it
    // the remaining height.
    layout_->addWidget(content_, 1);
    if (!focused.isEmpty()) {
        // Names are built from model ids, so the same link in the same model's row is found again
        // after a rebuild. If that model has gone, nothing matches and no focus is set.
        if (auto* again = content_->findChild<QWidget*>(focused)) again->setFocus(Qt::OtherFocusReason);
    }
}

// The order of the tests matters: without a catalogue the records are empty too, and testing them
// first would report that nothing is installed when that is not known.
QWidget* AboutInstalledModelsView::buildContent(const Shown& shown) {
    if (!shown.hasCatalogue) {
        auto* unavailable = new ContentUnavailableView(
            QStringLiteral("Catalogue Unavailable"), "exclamationmark.triangle",
            qt(shown.errorMessage.value_or("KORVEL cannot audit installed models without its validated catalogue.")), this);
        unavailable->setObjectName(QStringLiteral("about-installed-models-unavailable"));
        return unavailable;
    }
    if (shown.records.empty()) {
        auto* empty = new ContentUnavailableView(QStringLiteral("No Installed Models"), "shippingbox",
                                                 QStringLiteral("No exact curated model revision is currently registered as installed. "
                                                                "Use Local Models to review and install one."),
                                                 this);
        empty->setObjectName(QStringLiteral("about-installed-models-empty"));
        return empty;
    }
    auto* scroll = makeVerticalScrollArea(this, QStringLiteral("about-installed-models-list"));
    auto* list = new QWidget(scroll);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(20, 4, 20, 12);
    column->setSpacing(0);
    for (std::size_t index = 0; index < shown.records.size(); ++index) {
        // Rules go between rows and not around them: three records get two rules.
        if (index > 0) column->addWidget(horizontalRule(list));
        column->addWidget(buildRow(shown.records[index], list));
    }
    // Takes up the spare height, so a short list stays at the top instead of spreading its rows
    // out.
    column->addStretch(1);
    // The list is handed over after its layout is set and filled, as `QScrollArea` expects; the
    // scroll area owns it from then on.
    scroll->setWidget(list);
    // The canvas shows through the list.
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    return scroll;
}

QWidget* AboutInstalledModelsView::buildRow(const InstalledModelDisclosure& record, QWidget* parent) {
    auto* row = new QWidget(parent);
    const QString id = qt(record.id);
    // The id makes the name distinct for each model and the same after every rebuild, which
    // `refresh()` relies on to restore focus to the links named in this way below.
    row->setObjectName(QStringLiteral("about-installed-model-") + id);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(7);
    // Taken from this view's palette, not the new row's.
    const QColor green = defaultGreen(palette());

    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    titleLine->addWidget(text(qt(record.displayName), KORVELTextStyle::headline, row), 0, Qt::AlignBaseline);
    titleLine->addWidget(
        text(QStringLiteral("Third-party model"), KORVELTextStyle::caption, row, StyledLabel::Tone::secondary, KORVELFontWeight::bold), 0,
        Qt::AlignBaseline);
    titleLine->addStretch(1);
    if (record.isDefault) titleLine->addWidget(symbolLabel("checkmark.circle.fill", QStringLiteral("Default"), row, green));
    column->addLayout(titleLine);

    column->addWidget(text(QStringLiteral("Publisher: ") + qt(record.publisher), KORVELTextStyle::body, row));
    if (isBuiltWithLlama(record.id)) {
        auto* llama = text(QStringLiteral("Built with Llama"), KORVELTextStyle::caption, row, StyledLabel::Tone::secondary);
        llama->setObjectName(QStringLiteral("about-installed-model-llama-attribution-") + id);
        column->addWidget(llama);
    }
    column->addWidget(monospaced(QStringLiteral("Repository: ") + qt(record.repository), KORVELTextStyle::caption, row));
    column->addWidget(monospaced(QStringLiteral("Immutable revision: ") + qt(record.revision), KORVELTextStyle::caption2, row));
    // The declared size is signed. Clamping comes before the cast, because a value of -1 would
    // otherwise turn into 18446744073709551615 bytes; here it is shown as zero.
    column->addWidget(labelledValue(QStringLiteral("Managed model files"),
                                    byteText(static_cast<std::uint64_t>(std::max<std::int64_t>(record.declaredInstalledBytes, 0))), row));
    // No line appears when the value is absent, which keeps "not known" apart from zero.
    if (record.validatedEnvelopeBytes) {
        // The limit is 9223372036854775807, so a larger unsigned value is shown as that maximum
        // and the figure stays within the signed 64-bit range.
        constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        column->addWidget(
            labelledValue(QStringLiteral("Model admission allowance"), byteText(std::min(*record.validatedEnvelopeBytes, largest)), row));
    }
    column->addWidget(text(QStringLiteral("Licence: ") + qt(record.licence), KORVELTextStyle::caption, row));
    column->addWidget(text(qt(record.commercialUse), KORVELTextStyle::caption, row, StyledLabel::Tone::secondary));

    // The index comes from the full list, skipped links included. If link 0 is refused and link 1
    // accepted, the only button's name ends in "-1", so names do not shift with what is filtered
    // out.
    for (std::size_t k = 0; k < record.termsLinks.size(); ++k) {
        const CuratedModelTermsLink& link = record.termsLinks[k];
        // Only a secure address with a host opens; anything else shows nothing.
        if (!isHTTPSTermsLinkURL(link.url)) continue;
        QPushButton* button = makeLinkButton(qt(link.label), qt(link.url), KORVELTextStyle::caption, row);
        button->setObjectName(QStringLiteral("about-installed-model-terms-") + id + QLatin1Char('-') + QString::number(k));
        // The address is copied into the handler because `record` refers into the snapshot local
        // to `refresh()`, which is gone by the time anyone clicks. The button is the context, so
        // the connection ends with it.
        connect(button, &QPushButton::clicked, button, [address = link.url] { openLink(address); });
        column->addWidget(button, 0, Qt::AlignLeft);
    }

    auto* bottom = new QHBoxLayout;
    if (record.isProtectedFallback) bottom->addWidget(symbolLabel("shield.checkered", QStringLiteral("Protected fallback"), row, std::nullopt));
    // Sits outside the condition, so the page link stays on the right whether or not the fallback
    // badge is present.
    bottom->addStretch(1);
    QPushButton* page = makeLinkButton(QStringLiteral("View model page on Hugging Face"), qt(record.modelPage), KORVELTextStyle::caption, row);
    page->setObjectName(QStringLiteral("about-installed-model-page-") + id);
    // Copies the address for the same reason as the terms links above.
    connect(page, &QPushButton::clicked, page, [address = record.modelPage] { openLink(address); });
    bottom->addWidget(page);
    column->addLayout(bottom);

    row->setAccessibleName(qt(record.displayName) + QStringLiteral(", Third-party model"));
    return row;
}

}  // namespace korvel
