/*
 * Each notice mirrors an optional value of the workspace view model. Its constructor builds the
 * labels once, subscribes to the model's changes and then calls refresh() itself, so the first
 * state shows without waiting for a change. refresh() reads the model anew, writes into the
 * existing labels and hides the whole widget when the model has nothing to say. No state is kept
 * besides the widgets, and the one call back into the model comes from the review button.
 */
#include "Views/Workspace/ComposerNotices.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

const QColor warningOrange(0xE0, 0x7B, 0x00);

// Plain text keeps characters such as "<" in a model's string from being read as markup. The top
// alignment holds the first line of a wrapped text level with an icon beside it.
StyledLabel* caption(QWidget* parent, StyledLabel::Tone tone) {
    auto* label = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, tone, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace

InputCapacityWarning::InputCapacityWarning(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("input-capacity-warning"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(this);
    SymbolIcon::assign(*icon, "exclamationmark.triangle.fill", 14, warningOrange);
    row->addWidget(icon, 0, Qt::AlignTop);
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional));
    // Only the role a label draws its text with is changed; the rest of the palette stays as it
    // was.
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, warningOrange);
    text_->setPalette(palette);
    row->addWidget(text_, 1);
    // Both steps lead to refresh(), which uses text_ without a check, so they must come after the
    // label is built.
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

void InputCapacityWarning::refresh() {
    const std::optional<std::string> warning = view_.inputCapacityWarning();
    // Without a warning the text is emptied too. The accessible name is read back from the label,
    // so neither keeps the last warning.
    text_->setText(warning ? QString::fromStdString(*warning) : QString());
    setAccessibleName(text_->text());
    setVisible(warning.has_value());
}

ProviderDestinationNoticeView::ProviderDestinationNoticeView(SessionWorkspaceViewModel& view, QWidget* parent)
    : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("provider-destination-notice"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    shield_ = new QLabel(this);
    SymbolIcon::assign(*shield_, "checkmark.shield.fill", 14);
    first->addWidget(shield_, 0, Qt::AlignTop);
    text_ = caption(this, StyledLabel::Tone::secondary);
    text_->setObjectName(QStringLiteral("provider-destination-text"));
    first->addWidget(text_, 1);
    column->addLayout(first);
    detail_ = caption(this, StyledLabel::Tone::secondary);
    detail_->setObjectName(QStringLiteral("provider-destination-detail"));
    column->addWidget(detail_);
    review_ = new QPushButton(QStringLiteral("Review connection and model selection"), this);
    review_->setObjectName(QStringLiteral("provider-destination-review"));
    review_->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional));
    review_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(review_, &QPushButton::clicked, this, [this] { view_.reviewProviderDestination(); });
    column->addWidget(review_, 0, Qt::AlignLeft);
    unavailable_ = caption(this, StyledLabel::Tone::secondary);
    unavailable_->setText(QStringLiteral("Sending is unavailable until an enabled model and the current connection settings are confirmed."));
    column->addWidget(unavailable_);
    // Takes up spare height, so the lines stay together at the top.
    column->addStretch(1);
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

void ProviderDestinationNoticeView::refresh() {
    const auto notice = view_.providerDestinationNotice();
    setVisible(notice.has_value());
    // The children keep their last texts while the widget is hidden; the next notice sets them
    // again.
    if (!notice) return;
    using Kind = SessionWorkspaceViewModel::ProviderDestinationNotice::Kind;
    // The kind picks the parts: privateMode shows the shield without the detail, destination the
    // detail without the shield, and another kind neither.
    shield_->setVisible(notice->kind == Kind::privateMode);
    text_->setText(QString::fromStdString(notice->text));
    // Only the destination line is meant to be copied.
    text_->setTextInteractionFlags(notice->kind == Kind::destination ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                                                     : Qt::NoTextInteraction);
    detail_->setText(QString::fromStdString(notice->detail));
    detail_->setVisible(notice->kind == Kind::destination);
    // Independent of the kind. The button and the sentence on why sending is unavailable appear
    // and vanish together.
    review_->setVisible(notice->needsReview);
    unavailable_->setVisible(notice->needsReview);
}

}  // namespace korvel
