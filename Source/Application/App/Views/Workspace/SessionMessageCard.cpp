/*
 * Builds and keeps up to date the widgets of one transcript turn, painting a themed surface behind
 * them. The constructor makes the fixed rows but leaves the column empty; the first bind copies
 * the turn, fills the labels and lets the rebuild step put every row in place. Later binds compare
 * a short signature of the optional rows, so a growing message changes text without making widgets
 * anew. Refresh handles what changes without a new turn: selection, reader progress and the
 * control row. Clicks reach the card through an event filter on its child widgets, and they select
 * the card's copy of the turn in the view model.
 */
#include "Views/Workspace/SessionMessageCard.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/MessageCardSurface.h"
#include "Views/Workspace/MessageControlRow.h"
#include "Views/Workspace/ReasoningOutputDisclosure.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"
#include "Views/Workspace/TranscriptSymbols.h"
#include "Views/Workspace/TranscriptTextBlock.h"
#include "Views/Workspace/TurnOutcomeWidgets.h"

namespace korvel {

namespace {

constexpr int padding = 12;
constexpr int spacing = 7;
constexpr double secondaryOpacity = 0.62;

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Reads the palette of the widget given and replaces its alpha rather than multiplying it. The
// card passes itself and tints only its labels, so repeated calls start from the full colour and
// do not fade the text further.
QColor secondaryOf(const QWidget& widget) {
    QColor colour = widget.palette().color(QPalette::WindowText);
    colour.setAlphaF(secondaryOpacity);
    return colour;
}

void setTextColour(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    widget.setPalette(palette);
}

QFont fontFor(const QWidget* widget, KORVELTextStyle style, std::optional<KORVELFontWeight> weight = std::nullopt,
              KORVELFontVariant variant = KORVELFontVariant::proportional) {
    return KORVELThemedRoot::typographyFor(widget).font(style, weight, variant);
}

// The format is set before the text so that markup in a model's or user's text, such as <b>, is
// shown as typed; a label's default mode would guess and might render it as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// A symbol and a caption-sized text side by side, wrapping when long.
QWidget* symbolLine(const std::string& symbol, const std::string& text, const std::string& identifier, QWidget* parent,
                    const QColor& tint = QColor(), bool bold = false) {
    auto* line = new QWidget(parent);
    line->setObjectName(qt(identifier));
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    auto* icon = new QLabel(line);
    TranscriptSymbols::assign(*icon, symbol, 13, tint);
    icon->setAlignment(Qt::AlignTop);
    auto* label = plainLabel(qt(text), line);
    // Rebuilding looks this label up by name to keep a pointer to the reader's progress text, so
    // the name must match the one used there.
    label->setObjectName(QStringLiteral("symbol-line-text"));
    label->setWordWrap(true);
    label->setFont(fontFor(parent, KORVELTextStyle::caption, bold ? std::optional(KORVELFontWeight::bold) : std::nullopt));
    // A default-constructed colour is invalid and means no tint: the label then keeps the
    // palette's own text colour.
    if (tint.isValid()) setTextColour(*label, tint);
    line->setAccessibleName(qt(text));
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    return line;
}

// One attachment: a paperclip and the name in caption2 type on a faint capsule.
class AttachmentChip final : public QWidget {
public:
    AttachmentChip(const QString& name, const QFont& font, const QColor& fill, QWidget* parent) : QWidget(parent), fill_(fill) {
        setObjectName(QStringLiteral("attachment-chip"));
        setAccessibleName(name);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(7, 4, 7, 4);
        row->setSpacing(4);
        auto* clip = new QLabel(this);
        TranscriptSymbols::assign(*clip, "paperclip", 11);
        auto* text = plainLabel(name, this);
        text->setFont(font);
        row->addWidget(clip);
        row->addWidget(text);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath capsule;
        const QRectF bounds = QRectF(rect());
        // A radius of half the height makes the ends full half circles: a chip 20 high gets a
        // radius of 10.
        capsule.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
        painter.fillPath(capsule, fill_);
    }

private:
    QColor fill_;
};

// The model and timing labels side by side with at least 10 points between them, or stacked
// 3 points apart when that does not fit.
class MetadataRow final : public QWidget {
public:
    MetadataRow(QWidget* model, QWidget* timing, QWidget* parent) : QWidget(parent), model_(model), timing_(timing) {
        model_->setParent(this);
        timing_->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    // Uses the labels' natural widths plus the gap. With 120 for the model and 90 for the timing,
    // a row of 220 holds both and one of 219 stacks them. Height and placement both ask this
    // method, so they agree on the arrangement.
    bool fits(int width) const { return model_->sizeHint().width() + 10 + timing_->sizeHint().width() <= width; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // With both labels 14 high the row needs 14 side by side and 14 + 3 + 14 = 31 when
        // stacked.
        const int a = model_->sizeHint().height();
        const int b = timing_->sizeHint().height();
        return fits(width) ? std::max(a, b) : a + 3 + b;
    }
    QSize sizeHint() const override {
        return {model_->sizeHint().width() + 10 + timing_->sizeHint().width(), std::max(model_->sizeHint().height(), timing_->sizeHint().height())};
    }
    // The zero minimum lets the card's layout make the row narrower than its two labels side by
    // side; without it the row would hold the card wide and never stack.
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    void showEvent(QShowEvent*) override { place(); }
    // A label whose text changes asks its parent (this row, which has no layout) to lay out again:
    // place both labels anew and pass the new size hint up, or a longer timing text stays cut.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) {
            place();
            updateGeometry();
        }
        return QWidget::event(event);
    }

private:
    // Stands in for a layout, so it has to run on each resize, show and label change. Side by
    // side, the timing label ends at the right edge and the lower label is centred: in a row 300
    // wide, a timing label of 90 starts at 210, and heights of 16 and 12 give offsets of 0 and 2.
    // Stacked, each label is cut to the row's width.
    void place() {
        const QSize a = model_->sizeHint();
        const QSize b = timing_->sizeHint();
        if (fits(width())) {
            const int h = std::max(a.height(), b.height());
            model_->setGeometry(0, (h - a.height()) / 2, std::min(a.width(), width()), a.height());
            timing_->setGeometry(width() - b.width(), (h - b.height()) / 2, b.width(), b.height());
        } else {
            model_->setGeometry(0, 0, std::min(a.width(), width()), a.height());
            timing_->setGeometry(0, a.height() + 3, std::min(b.width(), width()), b.height());
        }
    }
    QWidget* model_;
    QWidget* timing_;
};

}  // namespace

SessionMessageCard::SessionMessageCard(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    // The card takes focus by Tab but not by a click; clicks select through the event filter
    // instead.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(spacing);

    header_ = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header_);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    role_ = plainLabel(QString(), header_);
    headerLayout->addWidget(role_);
    headerLayout->addStretch(1);

    auto* modelBox = new QWidget(this);
    auto* modelLayout = new QHBoxLayout(modelBox);
    modelLayout->setContentsMargins(0, 0, 0, 0);
    modelLayout->setSpacing(4);
    modelIcon_ = new QLabel(modelBox);
    modelText_ = plainLabel(QString(), modelBox);
    modelLayout->addWidget(modelIcon_);
    modelLayout->addWidget(modelText_);
    timing_ = plainLabel(QString(), this);
    metadata_ = new MetadataRow(modelBox, timing_, this);

    message_ = new TranscriptTextBlock(this);

    // Starts as a plain child in neither the header's nor the footer's layout. The first rebuild
    // gives it its home, once the speaker is known.
    controls_ = new MessageControlRow(view_, this);
    footer_ = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footer_);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(8);
    footerLayout->addStretch(1);

    applyAppearance();
    // Comes last because it walks the children that exist at this moment. Widgets made later must
    // be passed to watchClicks themselves or clicks on them go unheard.
    watchClicks(this);
}

int SessionMessageCard::shadowMargin() const { return MessageCardSurface::shadowMargin(KORVELThemedRoot::themeFor(this)); }

// Needs all the fixed labels to exist. It can run any number of times, since everything is derived
// afresh from the theme and the card's own palette.
void SessionMessageCard::applyAppearance() {
    role_->setFont(fontFor(this, KORVELTextStyle::caption, KORVELFontWeight::bold));
    modelText_->setFont(fontFor(this, KORVELTextStyle::caption2));
    timing_->setFont(fontFor(this, KORVELTextStyle::caption2, std::nullopt, KORVELFontVariant::monospacedDigits));
    message_->setFont(fontFor(this, KORVELTextStyle::body));
    setTextColour(*modelText_, secondaryOf(*this));
    setTextColour(*timing_, secondaryOf(*this));
    const int margin = shadowMargin();
    // The layout keeps the content clear of both the padding and the shadow, with more room below
    // than above. For a shadow margin of 8 the sides are 20, the top 16 and the bottom 24.
    layout()->setContentsMargins(padding + margin, padding + margin / 2, padding + margin, padding + margin + margin / 2);
}

// An event filter hears only the object it is installed on, hence the walk through all
// descendants. Installing it again on the same widget does not make it fire twice.
void SessionMessageCard::watchClicks(QWidget* widget) {
    widget->installEventFilter(this);
    for (QObject* child : widget->children()) {
        if (auto* inner = qobject_cast<QWidget*>(child)) watchClicks(inner);
    }
}

bool SessionMessageCard::bind(const KORVELTurn& turn) {
    // The same message only refreshes the derived state, and the card keeps its earlier copy of
    // the turn.
    if (bound_ && showsTheSameMessage(turn, turn_)) {
        refresh();
        return false;
    }
    const bool sameTurn = bound_ && turn_.id == turn.id;
    // The reasoning panel survives new forms of the same turn, so a panel the user opened stays
    // open while text arrives. For another turn it is deleted, so that its open state does not
    // carry over. A rebuild always follows: either the new signature lacks the reasoning and
    // differs, or it has it and the turn is another.
    if (!sameTurn && reasoning_ != nullptr) {
        layout()->removeWidget(reasoning_);
        delete reasoning_;
        reasoning_ = nullptr;
    }
    turn_ = turn;
    bound_ = true;
    // The turn and its presentation must both be stored before the signature is computed below,
    // because the signature reads them.
    presentation_ = view_.messagePresentation(turn_);
    const std::string id = messageSourceID(turn_.id);
    setObjectName(qt("session-turn-" + id));
    role_->setText(qt(presentation_.roleLabel));

    const MessageModelLabel model = messageModelLabel(presentation_);
    modelText_->setText(qt(model.text));
    TranscriptSymbols::assign(*modelIcon_, model.symbol, 11, secondaryOf(*this));
    modelText_->parentWidget()->setToolTip(qt(model.help));
    modelText_->parentWidget()->setAccessibleName(qt(model.accessibilityLabel));
    const MessageTimingLabel timing = messageTimingLabel(presentation_);
    timing_->setText(qt(timing.text));
    timing_->setToolTip(qt(timing.help));
    timing_->setAccessibleName(qt(timing.text));

    const QString text = qt(displayedMessageText(turn_));
    if (message_->text() != text) message_->setText(text);
    footer_->setObjectName(qt("response-footer-" + id));
    // Optional rows name and act on their turn, so another turn rebuilds them; a card without any
    // keeps its arrangement.
    const std::string signature = optionalRowsSignature();
    // A signature of one character is just the speaker. Going from "a" on one turn to "a" on
    // another keeps all widgets, while "a|reasoning" on another turn rebuilds although the strings
    // match.
    const bool onlyFixedRows = signature.size() == 1;
    if (signature != optionalRows_ || (!sameTurn && !onlyFixedRows)) {
        rebuildOptionalRows();
    } else if (reasoning_ != nullptr) {
        const QString reasoning = qt(turn_.reasoningText().value_or(""));
        if (reasoning_->text() != reasoning) reasoning_->setText(reasoning);
    }
    refresh();
    return true;
}

// The rows the card holds besides the fixed ones, and which speaker's arrangement: a card bound
// to another turn with the same plain arrangement keeps its widgets as they are.
std::string SessionMessageCard::optionalRowsSignature() const {
    const bool user = isUser();
    // Starts with the speaker and adds a part for each optional row, for example
    // "a|fallback:m1|reasoning|retry". A row whose content is fixed when it is built must put that
    // content in here, as the fallback model, the notice and the status text do; otherwise a
    // change to it would not trigger a rebuild.
    std::string signature = user ? "u" : "a";
    if (presentation_.isAppModelDisclosure) signature += "|disclosure";
    if (turn_.requestSnapshot) {
        if (!user && turn_.requestSnapshot->fallbackFromModelID) signature += "|fallback:" + *turn_.requestSnapshot->fallbackFromModelID;
        if (user && !turn_.requestSnapshot->attachmentReferences.empty()) {
            signature += "|chips:";
            for (const KORVELAttachmentReference& reference : turn_.requestSnapshot->attachmentReferences) {
                // Both the id and the name count, so an attachment shown under a new name gets a
                // new chip.
                signature += reference.id.uuidString() + reference.displayName + ";";
            }
        }
    }
    if (turn_.reasoningText()) signature += "|reasoning";
    if (const std::optional<std::string> notice = turn_.reasoningSeparationNotice()) signature += "|notice:" + *notice;
    // Only the presence of the progress row counts; its wording is updated by refresh without a
    // rebuild.
    if (view_.readerProgressLabel(turn_)) signature += "|progress";
    if (const auto status = view_.turnOutcomeStatus(turn_)) signature += "|status:" + status->text;
    if (const auto button = view_.retryButton(turn_)) signature += button->enabled ? "|retry" : "|retry-disabled";
    return signature;
}

// The fixed rows (header, metadata, message, footer) stay in the layout: taking a widget out and
// adding it again queues a show of it and its children and lays the card out again. Only the
// optional rows are made anew, and the controls move only when the speaker does.
void SessionMessageCard::rebuildOptionalRows() {
    // Refresh also calls this method directly, so the signature is taken again here. The next bind
    // then compares against the rows that are really in the card.
    optionalRows_ = optionalRowsSignature();
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    // These rows are deleted at once rather than later, and each pointer is cleared because the
    // code below and refresh treat null as "no such row". The reasoning panel is left out on
    // purpose: it is kept where possible.
    for (QWidget** optional : {&disclosure_, &fallback_, &separationNotice_, &readerProgress_, &outcome_, &retry_}) {
        if (*optional != nullptr) layout->removeWidget(*optional);
        delete *optional;
        *optional = nullptr;
    }
    // Handled apart from the loop because a pointer to a QScrollArea pointer does not convert to a
    // pointer to a QWidget pointer.
    if (chips_ != nullptr) layout->removeWidget(chips_);
    delete chips_;
    chips_ = nullptr;
    // The label belonged to the progress row just deleted, so the pointer would dangle.
    readerProgressText_ = nullptr;
    const std::string id = messageSourceID(turn_.id);
    const bool user = isUser();

    auto* headerLayout = static_cast<QHBoxLayout*>(header_->layout());
    auto* footerLayout = static_cast<QHBoxLayout*>(footer_->layout());
    QHBoxLayout* controlsHome = user ? headerLayout : footerLayout;
    // True on the first rebuild and whenever the speaker changes. On the first one the controls
    // are in neither layout, and removing them from the other one then does nothing.
    if (controlsHome->indexOf(controls_) < 0) {
        (user ? footerLayout : headerLayout)->removeWidget(controls_);
        controlsHome->addWidget(controls_);
        // Moved to another parent, it is hidden until shown again.
        controls_->show();
    }
    // Asks for the footer's own hidden flag, not whether it is on screen, so the test also works
    // while the card itself is not shown. User turns hide the footer because their controls sit in
    // the header.
    if (footer_->isHidden() != user) footer_->setVisible(!user);

    if (presentation_.isAppModelDisclosure) {
        disclosure_ = symbolLine("info.circle", "App information \u00B7 No model request sent", "app-model-disclosure-" + id, this);
    }
    if (!user && turn_.requestSnapshot && turn_.requestSnapshot->fallbackFromModelID) {
        // This row is named after the request, unlike the other rows, which use the turn's id.
        fallback_ = symbolLine("lifepreserver.fill", "Fallback response \u00B7 requested " + *turn_.requestSnapshot->fallbackFromModelID,
                               "fallback-response-" + messageSourceID(turn_.requestID), this, QColor(0x1F, 0x6F, 0xEB), true);
    }
    if (const std::optional<std::string> reasoning = turn_.reasoningText()) {
        if (reasoning_ == nullptr) {
            // The stored open state is used only when the panel is created; after that the panel
            // keeps its own state through rebuilds.
            const bool expanded = turn_.reasoningPresentation && turn_.reasoningPresentation->reasoningPanelExpanded;
            reasoning_ = new ReasoningOutputDisclosure(qt(*reasoning), expanded, this);
            // Opening or closing the panel changes the card's height, and the surrounding layout
            // must be told to ask for it again.
            connect(reasoning_, &ReasoningOutputDisclosure::expandedChanged, this, [this] { updateGeometry(); });
            watchClicks(reasoning_);
        } else if (reasoning_->text() != qt(*reasoning)) {
            reasoning_->setText(qt(*reasoning));
        }
    } else if (reasoning_ != nullptr) {
        layout->removeWidget(reasoning_);
        delete reasoning_;
        reasoning_ = nullptr;
    }
    if (const std::optional<std::string> notice = turn_.reasoningSeparationNotice()) {
        separationNotice_ = symbolLine("info.circle", *notice, "reasoning-output-unstructured-" + id, this);
    }
    if (const std::optional<std::string> label = view_.readerProgressLabel(turn_)) {
        readerProgress_ = new QWidget(this);
        auto* row = new QHBoxLayout(readerProgress_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* progress = symbolLine("speaker.wave.2.fill", *label, "reader-progress-" + id, readerProgress_);
        readerProgressText_ = progress->findChild<QLabel*>(QStringLiteral("symbol-line-text"));
        auto* stop = new QToolButton(readerProgress_);
        stop->setObjectName(qt("reader-progress-stop-" + id));
        stop->setAutoRaise(true);
        TranscriptSymbols::assign(*stop, "stop.fill");
        stop->setToolTip(QStringLiteral("Stop reading this message"));
        stop->setAccessibleName(qt("Stop reading " + (user ? std::string("your") : view_.assistantName()) + " message"));
        // Reads the card's turn at the time of the click, so it acts on the newest form bound, not
        // the one present when the button was made.
        connect(stop, &QToolButton::clicked, this, [this] { view_.toggleReading(turn_); });
        row->addWidget(progress);
        row->addWidget(stop);
        row->addStretch(1);
    }
    if (user && turn_.requestSnapshot && !turn_.requestSnapshot->attachmentReferences.empty()) {
        chips_ = new QScrollArea(this);
        chips_->setObjectName(QStringLiteral("turn-attachments"));
        chips_->setFrameShape(QFrame::NoFrame);
        chips_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        chips_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The strip keeps its natural width instead of being squeezed into the card. The scroll
        // area therefore does not size it, which is why it is adjusted to its content before being
        // handed over.
        chips_->setWidgetResizable(false);
        chips_->viewport()->setAutoFillBackground(false);
        // Made without a parent because setWidget takes ownership of it.
        auto* strip = new QWidget;
        strip->setAutoFillBackground(false);
        auto* row = new QHBoxLayout(strip);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        QColor chipFill = secondaryOf(*this);
        chipFill.setAlphaF(0.1);
        for (const KORVELAttachmentReference& reference : turn_.requestSnapshot->attachmentReferences) {
            row->addWidget(new AttachmentChip(qt(reference.displayName), fontFor(this, KORVELTextStyle::caption2), chipFill, strip));
        }
        strip->adjustSize();
        chips_->setWidget(strip);
        strip->setAutoFillBackground(false);  // the scroll area turns it on; the card's surface shows through
        chips_->setFixedHeight(strip->sizeHint().height());
    }
    // The released row is held by the plain pointer from here on, and the next rebuild deletes it.
    if (const auto status = view_.turnOutcomeStatus(turn_)) outcome_ = TurnOutcomeWidgets::outcomeStatus(*status, this).release();
    if (const auto button = view_.retryButton(turn_)) {
        // The handler holds its own copy of the button's state, because the local value is gone by
        // the time of a click.
        retry_ = TurnOutcomeWidgets::retryButton(*button, [this, button = *button] { view_.retry(button); }, this).release();
    }

    // Top to bottom; a row already at its place stays put.
    QWidget* const fixed[] = {header_, metadata_, message_, footer_};
    QWidget* const order[] = {header_,  metadata_,       disclosure_, fallback_, reasoning_, separationNotice_,
                              message_, readerProgress_, chips_,      outcome_,  retry_,     footer_};
    // Counts only the rows that exist. With header, metadata, message and footer at 0 to 3 and a
    // new reasoning panel, the panel goes in at 2; the message and footer slide to 3 and 4, match
    // their expected places and are not touched.
    int index = 0;
    for (QWidget* widget : order) {
        if (widget == nullptr) continue;
        const int at = layout->indexOf(widget);
        if (at != index) {
            // takeAt gives up the layout item, which the caller must delete; the widget itself
            // lives on and is inserted again below.
            if (at >= 0) delete layout->takeAt(at);
            // The retry button is aligned to the leading edge so that it keeps its natural width;
            // the other rows fill the column.
            layout->insertWidget(index, widget, 0, widget == retry_ ? Qt::AlignLeading : Qt::Alignment());
            const bool isFixed = std::find(std::begin(fixed), std::end(fixed), widget) != std::end(fixed);
            // The fixed rows were watched by the constructor and the reasoning panel when it was
            // created, so only the newly made rows need it.
            if (!isFixed && widget != reasoning_) watchClicks(widget);
            // A new row shows with the card now rather than on the event loop's next turn.
            if (!isFixed) widget->show();
        }
        ++index;
    }
    updateGeometry();
}

void SessionMessageCard::refresh() {
    if (!bound_) return;
    const bool selected = view_.isTurnSelected(turn_);
    // The outline is painted from the stored flag, so the card repaints only when the selection
    // really changes.
    if (selected != selected_) {
        selected_ = selected;
        setAccessibleDescription(selected_ ? QStringLiteral("Selected") : QString());
        update();
    }
    const std::optional<std::string> label = view_.readerProgressLabel(turn_);
    const bool hasRow = readerProgress_ != nullptr;
    // A label without a row, or a row without a label, means reading has started or ended and the
    // rows must change. While reading goes on, only the text is replaced.
    if (label.has_value() != hasRow) {
        rebuildOptionalRows();
    } else if (label && readerProgressText_ != nullptr) {
        readerProgressText_->setText(qt(*label));
    }
    controls_->update(turn_, presentation_);
}

bool SessionMessageCard::metadataStacked() const {
    // The cast is valid because the constructor always makes this widget a MetadataRow.
    return !static_cast<const MetadataRow*>(metadata_)->fits(metadata_->width());
}

// The layout's total includes its margins, and with them the room for the shadow.
int SessionMessageCard::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

QSize SessionMessageCard::sizeHint() const {
    // A nominal width, used only to give the hint a matching height; the real height follows from
    // the width the card is given.
    const int width = 600;
    return {width, heightForWidth(width)};
}

void SessionMessageCard::fillContextMenu(QMenu& menu) { fillMessageActionsMenu(menu, view_, turn_, presentation_); }

void SessionMessageCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    MessageCardSurface::paint(painter, rect(), KORVELThemedRoot::themeFor(this), isUser(), selected_, devicePixelRatioF());
}

void SessionMessageCard::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    fillContextMenu(menu);
    menu.exec(event->globalPos());
}

void SessionMessageCard::keyPressEvent(QKeyEvent* event) {
    // Returning without calling the base class keeps the key from travelling on to the parent;
    // other keys are passed on.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        view_.selectTurnForInspector(turn_);
        return;
    }
    QWidget::keyPressEvent(event);
}

// The click is heard alongside the card's own controls: it never consumes the event.
bool SessionMessageCard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        if (watched->isWidgetType()) emit focusArrived(static_cast<QWidget*>(watched), static_cast<QFocusEvent*>(event)->reason());
    } else if (event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            pressed_ = true;
            // Kept in global coordinates because the release may be reported by another child with
            // its own local origin.
            pressAt_ = mouse->globalPosition().toPoint();
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (pressed_ && mouse->button() == Qt::LeftButton) {
            // An event a child ignores travels up to its parents, and the filter hears it at each
            // one. Clearing the flag on the first release makes one click select once.
            pressed_ = false;
            // Tells a click from a drag, such as selecting text: a move of 3 across and 1 down
            // adds up to 4 and still counts, while 3 and 2 does not.
            if ((mouse->globalPosition().toPoint() - pressAt_).manhattanLength() <= 4 && bound_) {
                // The copy stays intact even if the selection leads to this card being bound again
                // during the call.
                const KORVELTurn turn = turn_;
                view_.selectTurnForInspector(turn);
            }
        }
    }
    return false;
}

void SessionMessageCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A new parent can mean another theme, and a new palette changes the colour the secondary
    // labels are derived from. Those labels carry a colour of their own, so they would not follow
    // by themselves. Setting it touches only their palettes, not the card's, and so does not lead
    // back here.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::PaletteChange) applyAppearance();
}

}  // namespace korvel
