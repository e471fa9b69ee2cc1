/*
 * Shows the model details as a disclosure button over a block of rows that can be replaced. A view
 * model change runs refresh(), which compares the new details with shown_ and calls rebuild() only
 * when they differ; rebuild() makes one row() per entry, and row() makes its buttons through
 * link(). The expansion state lives in isExpanded_, outside the replaceable block, so it survives
 * a rebuild. content_ is null while there are no details, and code that touches it has to allow
 * for that.
 */
#include "Views/Workspace/SessionModelDetailsView.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/LinkButton.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

StyledLabel* text(const std::string& value, KORVELTextStyle style, QWidget* parent, StyledLabel::Tone tone = StyledLabel::Tone::primary,
                  std::optional<KORVELFontWeight> weight = std::nullopt) {
    auto* label = new StyledLabel(QString::fromStdString(value), style, weight, tone, parent);
    // A QLabel guesses the format by default, so catalogue text that looks like markup would be
    // rendered as rich text. Plain text shows it literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Monospaced lines keep their own font, so they do not follow the root's text style.
QLabel* monospaced(const std::string& value, KORVELTextStyle style, QWidget* parent, bool selectable) {
    auto* label = new QLabel(QString::fromStdString(value), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // The font is looked up once, when the label is made; a later change of typography reaches
    // these lines with the next rebuild.
    label->setFont(KORVELThemedRoot::typographyFor(parent).font(style, std::nullopt, KORVELFontVariant::monospaced));
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

}  // namespace

SessionModelDetailsView::SessionModelDetailsView(SessionWorkspaceViewModel& view, URLOpener openURL, QWidget* parent)
    : QWidget(parent), view_(view), openURL_(std::move(openURL)) {
    // Calling an empty std::function throws, so a default is put in place before any link can be
    // clicked.
    if (!openURL_) openURL_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    disclosure_ = new QToolButton(this);
    disclosure_->setObjectName(QString::fromUtf8(SessionModelDetails::identifier.data(), SessionModelDetails::identifier.size()));
    disclosure_->setAutoRaise(true);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    disclosure_->setFocusPolicy(Qt::StrongFocus);
    // The button is not checkable; isExpanded_ is the one record of the state, and each click asks
    // for its opposite.
    connect(disclosure_, &QToolButton::clicked, this, [this] { setExpanded(!isExpanded_); });
    column->addWidget(disclosure_, 0, Qt::AlignLeft);
    // The stretch takes up spare height below. It also fixes the order that rebuild() relies on:
    // the button at index 0, the content at 1, the stretch last.
    column->addStretch(1);
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

bool SessionModelDetailsView::isExpanded() const { return isExpanded_; }

void SessionModelDetailsView::setExpanded(bool expanded) {
    isExpanded_ = expanded;
    disclosure_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    disclosure_->setAccessibleDescription(expanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
    // With no content yet, the choice is only remembered; rebuild() applies it when it creates the
    // block.
    if (content_ != nullptr) content_->setVisible(expanded);
}

void SessionModelDetailsView::refresh() {
    const std::optional<SessionModelDetails> details = view_.sessionModelDetails();
    // Must come before the comparison. On the first call without details both sides are empty, so
    // the early return would otherwise leave the widget unhidden.
    setVisible(details.has_value());
    // Compares the full value, because a rebuild discards the row widgets and with them any text
    // selection or keyboard focus inside.
    if (details == shown_) return;
    shown_ = details;
    if (details) {
        rebuild(*details);
    } else if (content_ != nullptr) {
        content_->hide();
        // Deletion waits for the event loop, so a child whose signal is still being handled stays
        // alive until that ends. The pointer is cleared at once to keep setExpanded() off the old
        // block.
        content_->deleteLater();
        content_ = nullptr;
    }
}

void SessionModelDetailsView::rebuild(const SessionModelDetails& details) {
    disclosure_->setText(QString::fromStdString(details.title));
    if (content_ != nullptr) {
        // Takes the old block out of the layout now, not when it is finally deleted. That leaves
        // the button and the stretch, so inserting at index 1 puts the new block between them.
        layout()->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("session-model-details-content"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(10);
    column->addWidget(text(details.note, KORVELTextStyle::caption, content_, StyledLabel::Tone::secondary));
    for (const SessionModelRow& entry : details.rows) column->addWidget(row(entry, content_));
    // Above the closing stretch.
    static_cast<QVBoxLayout*>(layout())->insertWidget(1, content_);
    // Sets visibility explicitly in both cases: a layout shows newly added children of a visible
    // parent unless they were hidden on purpose, which would open a collapsed list.
    content_->setVisible(isExpanded());
}

QWidget* SessionModelDetailsView::row(const SessionModelRow& entry, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QString::fromStdString(entry.identifier));
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(4);
    // Collects the row's lines for one accessible name, for example "<id> @ <revision>, <note>, 1
    // saved request". The links are not included, being buttons with names of their own.
    QStringList spoken;
    if (entry.metadata) {
        const SessionModelCatalogueBlock& block = *entry.metadata;
        column->addWidget(text(block.displayName, KORVELTextStyle::callout, widget, StyledLabel::Tone::primary, KORVELFontWeight::bold));
        column->addWidget(text(block.publisherLine, KORVELTextStyle::caption, widget));
        column->addWidget(monospaced(block.repositoryLine, KORVELTextStyle::caption, widget, false));
        // The revision can be selected for copying, as can the identity line of a row without
        // metadata.
        column->addWidget(monospaced(block.revisionLine, KORVELTextStyle::caption2, widget, true));
        column->addWidget(text(block.licenceLine, KORVELTextStyle::caption, widget));
        column->addWidget(text(block.commercialUse, KORVELTextStyle::caption, widget, StyledLabel::Tone::secondary));
        // Left alignment keeps a link button at its natural width; without it the button would
        // stretch across the column.
        if (block.modelPage) column->addWidget(link(*block.modelPage, widget), 0, Qt::AlignLeft);
        for (const SessionModelLink& terms : block.termsLinks) column->addWidget(link(terms, widget), 0, Qt::AlignLeft);
        for (const std::string& line : {block.displayName, block.publisherLine, block.repositoryLine, block.revisionLine, block.licenceLine,
                                        block.commercialUse}) {
            spoken << QString::fromStdString(line);
        }
    } else {
        column->addWidget(monospaced(entry.identity, KORVELTextStyle::caption, widget, true));
        column->addWidget(text(entry.unavailableNote, KORVELTextStyle::caption, widget, StyledLabel::Tone::secondary));
        spoken << QString::fromStdString(entry.identity) << QString::fromStdString(entry.unavailableNote);
    }
    column->addWidget(text(entry.requestCount, KORVELTextStyle::caption2, widget, StyledLabel::Tone::secondary));
    spoken << QString::fromStdString(entry.requestCount);
    widget->setAccessibleName(spoken.join(QStringLiteral(", ")));
    return widget;
}

QWidget* SessionModelDetailsView::link(const SessionModelLink& link, QWidget* parent) {
    QPushButton* button =
        makeLinkButton(QString::fromStdString(link.title), QString::fromStdString(link.url), KORVELTextStyle::caption, parent);
    button->setObjectName(QString::fromStdString(link.identifier));
    // Parsed in the same strict mode as isOpenableURL(), which the links built by make() have
    // already passed. The lambda captures the QUrl by value, since the SessionModelLink can be
    // replaced while the button still exists.
    const QUrl url(QString::fromStdString(link.url), QUrl::StrictMode);
    connect(button, &QPushButton::clicked, this, [this, url] { openURL_(url); });
    return button;
}

}  // namespace korvel
