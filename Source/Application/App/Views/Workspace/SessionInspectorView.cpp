/*
 * Draws the inspector column of a session workspace as a fixed header above a scrolling stack of
 * sections. The view model supplies the content as a value, and the widget keeps the last one
 * shown so that refresh can skip equal content, rebind the existing sections or rebuild the stack.
 * Clicks go back to the view model, whose change notification leads to the next refresh. While the
 * column is hidden nothing is refreshed; the show event catches up. A change of the themed root's
 * appearance forces a full rebuild.
 */
#include "Views/Workspace/SessionInspectorView.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/ThemedDivider.h"
#include "Views/Shell/VerticalScrollArea.h"
#include "Views/Workspace/InspectorSection.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

// Whether two contents show the same blocks in the same order, so the shown widgets can be
// rebound instead of made again.
bool sameLayout(const SessionInspectorContent& a, const SessionInspectorContent& b) {
    if (a.blocks.size() != b.blocks.size()) return false;
    for (std::size_t index = 0; index < a.blocks.size(); ++index) {
        const auto* left = std::get_if<InspectorSectionContent>(&a.blocks[index]);
        const auto* right = std::get_if<InspectorSectionContent>(&b.blocks[index]);
        // Sections need only the same flag, since bind replaces their content. A loose item must
        // be equal in full, because the rebind path in refresh touches sections only and would
        // leave a changed item stale.
        if ((left == nullptr) != (right == nullptr)) return false;
        if (left != nullptr && left->flag != right->flag) return false;
        if (left == nullptr && std::get<InspectorItem>(a.blocks[index]) != std::get<InspectorItem>(b.blocks[index])) return false;
    }
    return true;
}

}  // namespace

SessionInspectorView::SessionInspectorView(SessionWorkspaceViewModel& view, URLOpener openURL, QWidget* parent)
    : QWidget(parent), view_(view), openURL_(std::move(openURL)) {
    // An empty opener falls back to the desktop's handler, so the link handlers built later always
    // hold a callable.
    if (!openURL_) openURL_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    setObjectName(QStringLiteral("session-inspector-column"));
    setAccessibleName(QStringLiteral("Inspector"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 14, 16, 14);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new StyledLabel(QString::fromUtf8(SessionInspectorContent::title.data(), SessionInspectorContent::title.size()),
                                  KORVELTextStyle::title3, KORVELFontWeight::bold, StyledLabel::Tone::primary, header);
    title->setObjectName(QStringLiteral("session-inspector"));
    // The column is narrow: the header's texts wrap onto further lines rather than being cut.
    title->setWordWrap(true);
    titles->addWidget(title);
    subtitle_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, header);
    subtitle_->setObjectName(QStringLiteral("session-inspector-subtitle"));
    subtitle_->setWordWrap(true);
    titles->addWidget(subtitle_);
    headerRow->addLayout(titles, 1);
    close_ = new QToolButton(header);
    close_->setObjectName(QStringLiteral("session-inspector-close"));
    close_->setAutoRaise(true);
    close_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    close_->setToolTip(QStringLiteral("Close Inspector"));
    close_->setAccessibleName(QStringLiteral("Close Inspector"));
    close_->setText(QStringLiteral("Close Inspector"));
    close_->setFocusPolicy(Qt::StrongFocus);
    SymbolIcon::assign(*close_, "xmark");
    // The button only tells the view model; this widget does not hide itself.
    connect(close_, &QToolButton::clicked, this, [this] { view_.setInspectorVisible(false); });
    headerRow->addWidget(close_, 0, Qt::AlignVCenter);
    column->addWidget(header);
    column->addWidget(new ThemedDivider(this));

    scroll_ = makeVerticalScrollArea(this, QStringLiteral("session-inspector-scroll"));
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Viewport and stack stay unfilled so that the canvas colour from paintEvent shows through.
    scroll_->viewport()->setAutoFillBackground(false);
    stack_ = new QWidget(scroll_);
    stack_->setObjectName(QStringLiteral("session-inspector-sections"));
    stack_->setAutoFillBackground(false);
    stackLayout_ = new QVBoxLayout(stack_);
    stackLayout_->setContentsMargins(14, 14, 14, 14);
    stackLayout_->setSpacing(12);
    // The stretch stays last and pushes the blocks to the top; rebuildBlocks inserts from index 0,
    // ahead of it.
    stackLayout_->addStretch(1);
    scroll_->setWidget(stack_);
    column->addWidget(scroll_, 1);

    subscription_ = view_.changes().observe([this] { refresh(); });
}

InspectorSection* SessionInspectorView::section(SessionInspectorFlag flag) const {
    for (InspectorSection* shown : sections_) {
        if (shown->content().flag == flag) return shown;
    }
    return nullptr;
}

void SessionInspectorView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followRoot();
    // Coming on screen, not the window being restored.
    if (!event->spontaneous()) view_.inspectorDidAppear();
    // Changes that arrived while hidden were dropped by refresh, so the content is read again
    // here.
    refresh();
}

void SessionInspectorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), KORVELThemedRoot::themeFor(this).canvas);
}

// Finds the nearest themed ancestor and listens to it. It runs on each show, since the parent
// chain may have changed since the last one; an unchanged root keeps its single connection.
void SessionInspectorView::followRoot() {
    const KORVELThemedRoot* root = nullptr;
    for (const QWidget* at = parentWidget(); at != nullptr && root == nullptr; at = at->parentWidget()) {
        root = qobject_cast<const KORVELThemedRoot*>(at);
    }
    if (root == followedRoot_) return;
    disconnect(rootConnection_);
    followedRoot_ = root;
    if (root == nullptr) return;
    // The items carry fonts and colours of their own: a new skin or size builds them again.
    rootConnection_ = connect(root, &KORVELThemedRoot::appearanceChanged, this, [this] {
        // Forgetting the shown content defeats the equality and rebind shortcuts, which would keep
        // widgets with the old fonts. If the column is hidden, the stack stays empty and the next
        // show fills it.
        hasShown_ = false;
        shown_ = {};
        rebuildBlocks();
        refresh();
    });
}

void SessionInspectorView::refresh() {
    if (!isVisible()) return;
    SessionInspectorContent content = view_.inspectorContent();
    if (hasShown_ && content == shown_) return;
    // Must be decided before the move below overwrites the old content.
    const bool rebind = hasShown_ && sameLayout(content, shown_);
    shown_ = std::move(content);
    hasShown_ = true;
    subtitle_->setText(QString::fromStdString(shown_.subtitle));
    if (rebind) {
        // Counts sections only, as sections_ has no entry for a loose item. With the blocks
        // section, section, item, section, the last block binds sections_[2], not sections_[3].
        std::size_t next = 0;
        for (const auto& block : shown_.blocks) {
            if (const auto* section = std::get_if<InspectorSectionContent>(&block)) sections_[next++]->bind(*section);
        }
        return;
    }
    rebuildBlocks();
}

void SessionInspectorView::rebuildBlocks() {
    for (InspectorSection* shown : sections_) {
        stackLayout_->removeWidget(shown);
        shown->hide();
        // Deletion waits for the event loop, so a rebuild reached from a section's own callback
        // does not destroy the widget still running it. Hiding it first keeps it from being drawn
        // until then.
        shown->deleteLater();
    }
    sections_.clear();
    if (empty_ != nullptr) {
        stackLayout_->removeWidget(empty_);
        empty_->hide();
        empty_->deleteLater();
        empty_ = nullptr;
    }
    InspectorItemHandlers handlers{[this](InspectorItem::Action action, const std::optional<UUID>& id) {
                                       view_.performInspectorAction(action, id);
                                   },
                                   openURL_};
    int position = 0;
    for (const auto& block : shown_.blocks) {
        if (const auto* content = std::get_if<InspectorSectionContent>(&block)) {
            // The flag is copied because content points into shown_, which a later refresh
            // replaces while the section and its callback live on.
            const SessionInspectorFlag flag = content->flag;
            auto* section = new InspectorSection(handlers, [this, flag](bool expanded) { view_.setInspectorSectionExpanded(flag, expanded); },
                                                 stack_);
            section->bind(*content);
            sections_.push_back(section);
            stackLayout_->insertWidget(position++, section);
        } else {
            empty_ = makeInspectorItemWidget(std::get<InspectorItem>(block), handlers, stack_);
            stackLayout_->insertWidget(position++, empty_);
        }
    }
    // Tab goes down the column in order: the close button, then each section's header and items.
    QWidget* previous = close_;
    for (InspectorSection* section : sections_) {
        QWidget::setTabOrder(previous, section->header());
        previous = section->header();
        // A section may have no body, in which case only its header joins the chain.
        if (section->body() != nullptr) {
            for (QWidget* child : section->body()->findChildren<QWidget*>()) {
                // Tests the Tab bit, so widgets that take focus by click alone are left out.
                if (child->focusPolicy() & Qt::TabFocus) {
                    QWidget::setTabOrder(previous, child);
                    previous = child;
                }
            }
        }
    }
}

}  // namespace korvel
