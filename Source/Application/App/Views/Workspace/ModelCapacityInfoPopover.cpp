/*
 * Shows a model's capacity details in a popup beside the widget that opened it. `setInfo` builds
 * the labels as one content widget and replaces that widget whole when the details change; `popUp`
 * then measures the result and places it on the anchor's screen. However the popup closes, the way
 * leads through `hideEvent`, which tells the owner. The anchor is remembered so that a press on it
 * while the popup is open can be told from a press elsewhere.
 */
#include "Views/Workspace/ModelCapacityInfoPopover.h"

#include <QFormLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "Views/Shell/HorizontalRule.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

namespace {

// Plain text format keeps characters such as < and & in the given text from being read as markup.
StyledLabel* wrapped(const std::string& text, KORVELTextStyle style, StyledLabel::Tone tone, QWidget* parent,
                     std::optional<KORVELFontWeight> weight = std::nullopt) {
    auto* label = new StyledLabel(QString::fromStdString(text), style, weight, tone, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// `Qt::Popup` makes the window close on a press outside it. The width is fixed, so wrapped text
// can only make it taller.
ModelCapacityInfoPopover::ModelCapacityInfoPopover(std::function<void()> onDismissed, QWidget* parent)
    : QFrame(parent, Qt::Popup), onDismissed_(std::move(onDismissed)) {
    setObjectName(QStringLiteral("model-capacity-info-popover"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setFixedWidth(popoverWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(0);
}

void ModelCapacityInfoPopover::setInfo(const SessionWorkspaceViewModel::ModelCapacityInfo& info) {
    // The flag is needed because the first details may equal the default `info_`; comparing alone
    // would then leave the popup empty.
    if (hasInfo_ && info == info_) return;
    info_ = info;
    hasInfo_ = true;
    // The old content leaves the layout and is hidden at once, so it takes no space while its
    // deletion waits for the event loop.
    if (content_ != nullptr) {
        layout()->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    using Kind = SessionWorkspaceViewModel::ModelCapacityInfo::Kind;
    // Without a model the note stands alone, as body text; otherwise it closes the list as a
    // caption.
    if (info.kind == Kind::noModel) {
        column->addWidget(wrapped(info.note, KORVELTextStyle::body, StyledLabel::Tone::secondary, content_));
    } else {
        auto* title = wrapped(info.title, KORVELTextStyle::headline, StyledLabel::Tone::primary, content_);
        title->setObjectName(QStringLiteral("model-capacity-title"));
        column->addWidget(title);
        column->addWidget(horizontalRule(content_));
        // Skipped when there are no rows, since an empty layout could still add spacing to the
        // column.
        if (!info.rows.empty()) {
            auto* rows = new QFormLayout;
            rows->setContentsMargins(0, 0, 0, 0);
            rows->setHorizontalSpacing(16);
            rows->setVerticalSpacing(6);
            rows->setLabelAlignment(Qt::AlignLeft);
            rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
            for (const auto& row : info.rows) {
                auto* label = wrapped(row.label, KORVELTextStyle::callout, StyledLabel::Tone::primary, content_);
                // Labels keep one line; a long value wraps instead.
                label->setWordWrap(false);
                auto* value = wrapped(row.value, KORVELTextStyle::callout, StyledLabel::Tone::secondary, content_);
                value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                value->setTextInteractionFlags(Qt::TextSelectableByMouse);
                rows->addRow(label, value);
            }
            column->addLayout(rows);
        }
        if (info.status) {
            auto* status = wrapped(*info.status, KORVELTextStyle::callout, StyledLabel::Tone::primary, content_);
            status->setObjectName(QStringLiteral("model-capacity-status"));
            column->addWidget(status);
        }
        if (info.kind == Kind::local) column->addWidget(horizontalRule(content_));
        auto* note = wrapped(info.note, KORVELTextStyle::caption, StyledLabel::Tone::secondary, content_);
        note->setObjectName(QStringLiteral("model-capacity-note"));
        column->addWidget(note);
    }
    layout()->addWidget(content_);
    // Fits the height to the new content, also while the popup is already showing.
    adjustSize();
}

void ModelCapacityInfoPopover::popUp(const QWidget& anchor) {
    anchor_ = &anchor;
    // The size has to be settled first, because the placement below uses `height()`.
    adjustSize();
    QPoint origin = anchor.mapToGlobal(QPoint(0, anchor.height()));
    if (const QScreen* screen = anchor.screen()) {
        const QRect available = screen->availableGeometry();
        // Opens above the anchor when there is no room below. With a height of 300, an anchor from
        // 876 to 900 and a screen ending at 1079, 900 + 300 is too far, so the top moves to 576.
        if (origin.y() + height() > available.bottom()) origin.setY(anchor.mapToGlobal(QPoint(0, 0)).y() - height());
        // The inner `max` keeps the upper limit from falling below the lower one, which
        // `std::clamp` does not allow. On a screen narrower than the popup the left edge wins.
        origin.setX(std::clamp(origin.x(), available.left(), std::max(available.left(), available.right() - popoverWidth + 1)));
    }
    move(origin);
    show();
}

void ModelCapacityInfoPopover::mousePressEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    const bool onAnchor = anchor_ && anchor_->rect().contains(anchor_->mapFromGlobal(global));
    // Qt can replay the press that closes a popup to the widget underneath, and on the anchor that
    // would open the popup again. The attribute is set before the base handler, which does the
    // closing, and is written on each press so that an earlier value does not linger.
    setAttribute(Qt::WA_NoMouseReplay, !rect().contains(event->position().toPoint()) && onAnchor);
    QFrame::mousePressEvent(event);
}

void ModelCapacityInfoPopover::keyPressEvent(QKeyEvent* event) {
    // Only hides; `hideEvent` does the notifying, so the owner is told once.
    if (event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QFrame::keyPressEvent(event);
}

// Covers Escape, a press outside and a `hide()` from other code alike. The callback may be empty.
void ModelCapacityInfoPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (onDismissed_) onDismissed_();
}

}  // namespace korvel
